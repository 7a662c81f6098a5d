// The entry sequence that every daemon program's main runs (daemon_entry.cpp).
#pragma once

// Runs the daemon with the program's arguments; the exit status: 0 after an
// orderly stop, 1 when the daemon could not start.
int runDaemon(int argc, char** argv);
