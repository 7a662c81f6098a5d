// The cache's configuration document (cache_xml.cpp): the administrator
// and certificates, then the state, connection, fault tolerance and
// configured subjects. Posting back the written document changes nothing;
// `in-state` and `out-state` let a document stop the cache for a change
// and start it again (`out-state` is applied also after a failure).
#pragma once

#include <libxml/tree.h>
#include <stddef.h>

#include "libqm/platform/qm_attr.h"
#include "qmd/xml/xml_config.h"
#include "zoxqm/status.h"

// The cache's template and blocks (start-up, before the pages).
void cacheRegisterXmlBlocks();
// The current document in display form (freed with xmlFree; *length
// counts the NUL).
ZOXQM_NODISCARD zoxqm_status cacheWriteXmlConfig(char** text, int* length, char* err, size_t size);
// The element handler given to xmlConfigApply.
ZOXQM_NODISCARD zoxqm_status cacheApplyXmlConfig(xmlDocPtr doc, xmlNodePtr element,
                                                 XmlConfigSession* session, char* err, size_t size);
