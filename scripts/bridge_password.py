#!/usr/bin/env python3
"""Prints a qmd-bridge "password" value in scrambled form ("_mng_" + Base64).

Usage: bridge_password.py PASSWORD

Scrambling only keeps the password from being read at a glance: anyone
with the file can undo it. Protect the file itself (mode 0600).
"""
import base64
import sys

SCRAMBLE = 0x5A  # the byte the bridge combines each password byte with

if len(sys.argv) != 2:
    sys.exit(__doc__)
data = bytes(b ^ SCRAMBLE for b in sys.argv[1].encode())
print("_mng_" + base64.b64encode(data).decode())
