// The library's process-wide record.

#include "libqm/zoxqm.h"

extern "C" {
__libzoxqmGlobalRec __libzoxqmGlobal;
}
