// qmd-pgm: the communications daemon over PGM.
#include "qmd/main/daemon_entry.h"

int main(int argc, char** argv) { return runDaemon(argc, argv); }
