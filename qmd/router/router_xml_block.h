// The `qmrd-parameters` block of the configuration document: the routers
// with their neighbours, accept-any, local networks with their imported
// and exported subjects, and the logging flags.
//
// The writer reads the router manager inside its entries; the reader
// brings the routers in line with a posted block through the
// configuration operations only, so every change is stored and logged.
// An item the block holds exactly as it is configured is not touched, so
// its link and subscriptions survive: a neighbour is compared on all it
// configures (type, ports, hosts, cost, compression, SSL and the expected
// certificate by its DER encoding), accept-any on its port, interface,
// cost and compression, a local network on its service, network and
// cost, and each subject on its own.
#pragma once

#include "qmd/xml/xml_config.h"

const XmlConfigBlock* xmlRouterBlock();
