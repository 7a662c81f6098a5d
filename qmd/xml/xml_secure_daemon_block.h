// The `secure-daemon-parameters` block of the secure daemons: network and
// service pairs (the default one marked), subject permissions, users (no
// password ever written) and their certificates, kept by `id`.
#pragma once

#include "qmd/xml/xml_config.h"

const XmlConfigBlock* xmlSecureDaemonBlock();
