// Status texts: a direct table indexed by code.

#include "zoxqm/status.h"

namespace {

// Turns a status code into a fixed English text by indexing an array built at compile time, with
// this string as the answer for codes that have no text of their own.
constexpr const char kUnrecognized[] = "unrecognized status";

// Highest index of the table, which therefore has 118 entries, 0 to 117. A status above it needs
// this raised first: an assignment past the end of the array does not compile in a constant
// expression.
constexpr unsigned kLastCode = 117;

struct StatusTexts {
  const char* text[kLastCode + 1];

  // The entries are set by status name, so their order here does not matter and the codes may have
  // gaps.
  constexpr StatusTexts() : text{} {
    // Runs before the named entries so that a code in a gap gives the fallback text. Without it
    // such an entry would be a null pointer, which callers would then print or copy.
    for (auto& t : text) t = kUnrecognized;
    text[ZOXQM_OK] = "Success";
    text[ZOXQM_INIT_FAILURE] = "Initialization failed";
    text[ZOXQM_INVALID_TRANSPORT] = "Invalid transport";
    text[ZOXQM_INVALID_ARG] = "Invalid argument";
    text[ZOXQM_NOT_INITIALIZED] = "Not Initialized";
    text[ZOXQM_ARG_CONFLICT] = "Arguments conflict";
    text[ZOXQM_SERVICE_NOT_FOUND] = "Could not resolve service specification";
    text[ZOXQM_NETWORK_NOT_FOUND] = "Could not resolve network specification";
    text[ZOXQM_DAEMON_NOT_FOUND] = "Could not resolve daemon specification";
    text[ZOXQM_NO_MEMORY] = "Memory allocation failed";
    text[ZOXQM_INVALID_SUBJECT] = "Invalid subject";
    text[ZOXQM_DAEMON_NOT_CONNECTED] = "Not connected to daemon";
    text[ZOXQM_VERSION_MISMATCH] = "Wrong version";
    text[ZOXQM_SUBJECT_COLLISION] = "Subject collision detected";
    text[ZOXQM_VC_NOT_CONNECTED] = "Virtual circuit not connected";
    text[ZOXQM_NOT_PERMITTED] = "Not permitted";
    text[ZOXQM_INVALID_NAME] = "Invalid name";
    text[ZOXQM_INVALID_TYPE] = "Invalid type";
    text[ZOXQM_INVALID_SIZE] = "Invalid size";
    text[ZOXQM_INVALID_COUNT] = "Invalid field count";
    text[ZOXQM_NOT_FOUND] = "Item not found";
    text[ZOXQM_ID_IN_USE] = "Field id already in use";
    text[ZOXQM_ID_CONFLICT] = "Field id conflicts with existing field id";
    text[ZOXQM_CONVERSION_FAILED] = "Conversion failed";
    text[ZOXQM_RESERVED_HANDLER] = "Handlers 0-127 are reserved";
    text[ZOXQM_ENCODER_FAILED] = "Encoder failed";
    text[ZOXQM_DECODER_FAILED] = "Decoder failed";
    text[ZOXQM_INVALID_MSG] = "Invalid message";
    text[ZOXQM_INVALID_FIELD] = "Invalid field argument";
    text[ZOXQM_INVALID_INSTANCE] = "Invalid instance argument";
    text[ZOXQM_CORRUPT_MSG] = "The contents of the message are corrupt";
    text[ZOXQM_ENCODING_MISMATCH] = "Message text encodings do not match";
    text[ZOXQM_TIMEOUT] = "Operation timed out";
    text[ZOXQM_INTR] = "Operation interrupted";
    text[ZOXQM_INVALID_DISPATCHABLE] = "Invalid dispatchable or not type queue or queue group";
    text[ZOXQM_INVALID_DISPATCHER] = "Invalid dispatcher";
    text[ZOXQM_INVALID_EVENT] = "Invalid event";
    text[ZOXQM_INVALID_CALLBACK] = "Invalid callback";
    text[ZOXQM_INVALID_QUEUE] = "Invalid queue";
    text[ZOXQM_INVALID_QUEUE_GROUP] = "Invalid queue group";
    text[ZOXQM_INVALID_TIME_INTERVAL] = "Invalid time interval";
    text[ZOXQM_INVALID_IO_SOURCE] = "Invalid IO source";
    text[ZOXQM_INVALID_IO_CONDITION] = "Invalid IO condition";
    text[ZOXQM_SOCKET_LIMIT] = "Socket limit reached";
    text[ZOXQM_OS_ERROR] = "OS error";
    text[ZOXQM_INSUFFICIENT_BUFFER] = "Insufficient buffer";
    text[ZOXQM_EOF] = "End of file reached";
    text[ZOXQM_INVALID_FILE] = "Invalid file";
    text[ZOXQM_FILE_NOT_FOUND] = "File not found";
    text[ZOXQM_IO_FAILED] = "IO operation failed";
    text[ZOXQM_NOT_FILE_OWNER] = "Not file owner";
    text[ZOXQM_TOO_MANY_NEIGHBORS] = "Too many neighbors";
    text[ZOXQM_ALREADY_EXISTS] = "Already exists";
    text[ZOXQM_PORT_BUSY] = "Requested port already in-use";
    text[ZOXQM_DELIVERY_FAILED] = "Unable to compele data delivery";
    text[ZOXQM_QUEUE_LIMIT] = "Queue size limit reached";
    text[ZOXQM_INVALID_CONTENT_DESC] = "Invalid content desc";
    text[ZOXQM_INVALID_SERIALIZED_BUFFER] = "Invalid serialized buffer";
    text[ZOXQM_DESCRIPTOR_NOT_FOUND] = "Descriptor not found";
    text[ZOXQM_CORRUPT_SERIALIZED_BUFFER] = "The contents of the serialized buffer are corrupt";
    text[ZOXQM_IPM_ONLY] = "Supported by in-process module library only";
  }
};

// Being constexpr, the table is complete before any code runs, so a text can be asked for even
// from another file's static initializer, and threads can read it without a lock.
constexpr StatusTexts kTexts;

}  // namespace

// Does not return null. The text is a string literal that lives as long as the program, so the
// caller must not free or change it.
extern "C" const char* zoxqmStatus_GetText(zoxqm_status status) {
  // As unsigned, one comparison covers both ends of the range: a status of -1 becomes 4294967295,
  // which is above 117 and gets the fallback, just as 118 does.
  const auto code = static_cast<unsigned>(status);
  return code <= kLastCode ? kTexts.text[code] : kUnrecognized;
}
