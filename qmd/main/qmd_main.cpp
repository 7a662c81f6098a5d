// qmd: the communications daemon.
#include "qmd/main/daemon_entry.h"

int main(int argc, char** argv) { return runDaemon(argc, argv); }
