"""Runs json.tool over every *.json under the given directory in one
process: a fixture with a typo fails here, naming its file, rather than as
the case it was written for."""
import json.tool
import pathlib
import sys

failed = False
for path in sorted(pathlib.Path(sys.argv[1]).rglob("*.json")):
    sys.argv = ["json.tool", str(path), "/dev/null"]
    try:
        json.tool.main()
    except SystemExit as e:
        print(f"{path}: {e}", file=sys.stderr)
        failed = True
sys.exit(1 if failed else 0)
