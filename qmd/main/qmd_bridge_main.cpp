// qmd-bridge: the communications daemon with the VTQ bridge. Besides the
// daemon's options it takes -config <file> (required) and
// -default-address <IPv4 address>.
#include "libqmadapter/bridge_daemon.h"

int main(int argc, char** argv) { return runBridgeDaemon(argc, argv); }
