// The entry sequence shared by the daemon programs (see daemon_entry.cpp).
// This source reads the build's switches, so it is compiled once per
// program.
#pragma once

// Runs the daemon; installPieces (may be NULL) installs what the program
// adds to the daemon core (the router manager's table) before the library
// opens. The process's exit status.
int runDaemon(int argc, char** argv, void (*installPieces)());
