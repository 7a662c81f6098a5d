// The SSL library of the SSL daemons: OpenSSL 3, linked when the program is
// built. Nothing is looked up or loaded by file name at run time and the
// program never re-executes itself; what is left to check at start-up is
// that the library the dynamic loader found is of the major version the
// program was built against.
#pragma once

// The first thing an SSL daemon does with its arguments. Returns when the
// run-time library's major version is the one built against; otherwise
// writes "Wrong SSL version" and "Error loading shared libraries; exiting"
// to standard error and ends the process with status 1. argv is not read.
void loadSslLibraries(char** argv);

// The run-time library's version text ("OpenSSL 3...."), for the start-up
// log.
const char* sslLibraryVersionText();

// Test seam: the run-time version number (OpenSSL_version_num's form) that
// loadSslLibraries compares; 0 restores the library's own.
void setSslRuntimeVersionForTest(unsigned long versionNumber);
