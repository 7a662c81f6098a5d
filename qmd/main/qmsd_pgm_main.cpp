// qmsd-pgm: the secure daemon over PGM. Its clients connect over TLS ("ssl:" links) and
// are admitted by user name and password or by a registered certificate;
// what each may publish and subscribe to is in its store (-store).
#include "qmd/main/daemon_entry.h"

int main(int argc, char** argv) { return runDaemon(argc, argv); }
