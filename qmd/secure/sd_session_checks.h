// The secure daemon's checks of link sessions, installed into the client
// layer's hooks: credentials and the network/service pair at the first
// init, subject permissions on every publish and listen.
#pragma once

// Installs the checks (qmsd, before its client listeners open).
void installSecureDaemonChecks();
