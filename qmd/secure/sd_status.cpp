// Texts of the secure-daemon store's statuses.
#include "qmd/secure/sd_status.h"

namespace {

// Maps a status number to fixed text by a linear search of one table, and picks between that table
// and the library's texts by the value 1000.
struct StatusText {
  int status;
  const char* text;
};

// The numbers repeat the constants in sd_status.h as plain integers, so a status added there needs
// its own row here. Without one it reads "Unknown error".
constexpr StatusText kTexts[] = {
    {1000, "Initialization failed!"},
    {1001, "Structure not initialized!"},
    {1002, "Arguments conflict!"},
    {1010, "An OS error occurred!"},
    {1020, "This name is invalid!"},
    {1021, "This type is invalid!"},
    {1022, "Invalid size!"},
    {1023, "Invalid count!"},
    {1030, "This is not allowed!"},
    {1031, "Entity already exists!"},
    {1032, "This is not permitted!"},
    {1040, "Not found!"},
    {1041, "This id is in use!"},
    {1042, "Conflicting id!"},
    {1043, "Conversion failed!"},
    {1050, "Invalid file specification!"},
    {1051, "File not found!"},
    {1052, "I/O operation failed!"},
    {1060, "Invalid user!"},
    {1061, "Not authorized!"},
    {1062, "Invalid password!"},
    {1063, "Invalid user certificate!"},
    {1070, "Invalid certificate!"},
    {1071, "Invalid certificate key!"},
    {1072, "No key for certificate!"},
    {1073, "Invalid certificate data!"},
    {1074, "Certificate is not yet valid!"},
    {1075, "Certificate has expired!"},
    {1076, "Invalid certificate algorithm!"},
    {1080, "User not found!"},
    {1081, "Certificate not found!"},
    {1090, "Invalid signature!"},
    {1091, "Plaintext data!"},
    {2000, "A SSL error occurred!"},
    {2001, "An algorithm error occurred!"},
};

}  // namespace

const char* sdStatusText(zoxqm_status status) {
  // For example, 1040 gives "Not found!", while 1044 runs through the table without a match.
  for (const StatusText& t : kTexts)
    if (t.status == static_cast<int>(status)) return t.text;
  return "Unknown error";
}

const char* sdAnyStatusText(zoxqm_status status) {
  // 1000 itself belongs to the store's table; 999 goes to the library.
  return static_cast<int>(status) >= 1000 ? sdStatusText(status) : zoxqmStatus_GetText(status);
}
