// The bridge's configuration: the JSON file named by -config, checked and
// turned into records, and the realm connection opened from it.
//
// The records are made once at daemon start, on the opening thread, and
// are read without a lock afterwards: nothing in them changes once the
// load returned, except each endpoint's publisher and subscriber, which
// service creation sets under the daemon mutex before any message of the
// service can reach the bridge.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "libqm/platform/qm_attr.h"
#include "libqm/subject/sublist.h"
#include "libqmadapter/vtq_headers.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

struct AdapterConfig;

struct EndpointRec {
  std::string endpointName;
  zoxPublisher publisher = nullptr;    // made with the daemon service
  zoxSubscriber subscriber = nullptr;  // likewise
  std::vector<zoxqmMsg> pending;       // converted messages waiting for delivery
  zoxqm_ipport16 port = 0;             // network order
};

struct ParseToken {
  zoxqm_i32 position;  // from 1
  std::string fieldName;
};

struct SubjectRec {
  std::string subjectName;
  std::string formatName;
  std::string replyFieldName;  // empty: none
  zoxqm_u32 discardMessages = 0;
  std::vector<ParseToken> parseSubject;
  AdapterConfig* config = nullptr;
  zoxqm_u8 wireSubject[256];  // the key in the service's subject tree
  bool wildcards = false;
};

struct serviceRec {
  std::string portText;
  zoxqm_ipport16 port = 0;               // network order
  std::vector<EndpointRec*> endpoints;   // in the file's order, names unique
  _zoxqmSublist subjects = nullptr;      // wire subject -> SubjectRec
  std::vector<SubjectRec*> subjectRecs;  // owned
  AdapterConfig* config = nullptr;
};

struct VTQRec {
  std::string formatName;
  std::vector<std::string> assembleSubject;
  std::string replyFieldName;         // empty: none
  std::string expectReplyFormatName;  // empty: none
  zoxqm_u32 discardMessages = 0;
  AdapterConfig* config = nullptr;
};

struct AdapterConfig {
  _zox_cJSON* document = nullptr;
  const _zox_cJSON* realm = nullptr;  // inside document
  std::string applicationName, url, secondaryURL, username;
  std::map<zoxqm_ipport16, serviceRec*> services;
  std::map<std::string, VTQRec*> fromVTQ;
  zoxRealm realmConnection = nullptr;
  zoxEx ex = nullptr;  // the loader's (opening thread)
};

// Largest configuration file read.
constexpr size_t kAdapterConfigMaxBytes = 16u * 1024 * 1024;
// The byte that scrambled passwords are combined with, byte by byte.
constexpr zoxqm_u8 kPasswordScramble = 0x5A;

// Reads and checks the file and connects to the realm: ZOXQM_OK with
// *config, or ZOXQM_INVALID_FILE (unreadable, not a regular file, over
// 16 MiB, not JSON), ZOXQM_NOT_FOUND (no realm, url or applicationName),
// ZOXQM_NOT_INITIALIZED (no realm connection); nothing is left behind then.
ZOXQM_NODISCARD zoxqm_status _zoxqmAC_Load(const char* path, AdapterConfig** config);
// An empty configuration, or NULL out of memory.
AdapterConfig* _zoxqmAC_Create();
// Frees the configuration with its records; closes the realm connection
// (every publisher and subscriber must have been closed).
void _zoxqmAC_Destroy(AdapterConfig* config);
ZOXQM_NODISCARD zoxqm_status _zoxqmAC_ProcessRealm(AdapterConfig* config);
void _zoxqmAC_ProcessServices(AdapterConfig* config);
void _zoxqmAC_ProcessFromVTQ(AdapterConfig* config);
// The password of a "password" value: a "_mng_" value unscrambled, any
// other as it is. False for a scrambled value that is not Base64.
ZOXQM_NODISCARD bool _zoxqmAC_DeManglePassword(AdapterConfig* config, const char* value,
                                               std::string* password);
// ZOXQM_INVALID_ARG for an empty name or a format of which no message can
// be made; ZOXQM_NOT_FOUND when the format cannot be read, the field is not
// in it, or with `inbox` when the field is not of the inbox kind.
ZOXQM_NODISCARD zoxqm_status _checkFieldName(AdapterConfig* config, const char* formatName,
                                             const char* fieldName, bool inbox);
void _zoxqmAC_VTQRecDestory(VTQRec* record);
// The URL with any "user:password@" part left out, for the log.
std::string urlForLog(const std::string& url);
