#include "qmd/client/session_advisory.h"

void sendSessionAdvisory(ClientSession*, const char*, bool) {}
void sendUnreachableAdvisory(ClientSession*) {}
