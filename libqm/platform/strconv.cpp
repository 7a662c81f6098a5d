// Code pages: texts are carried as bytes, in whatever encoding the program
// gave them; the setting is accepted so that programs that make it run
// unchanged.

#include "zoxqm/msg.h"

extern "C" zoxqm_status zoxqm_SetCodePages(const char*, const char*) { return ZOXQM_OK; }
