// qmcache: the last-value cache program.
#include "qmcache/cache.h"

int main(int argc, char** argv) { return cacheMain(argc, argv); }
