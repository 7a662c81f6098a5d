// The secure-daemon store's own statuses (1000 and above) and their texts.
// Statuses below 1000 are the library's and keep its texts.
#pragma once

#include "zoxqm/status.h"

namespace sdstatus {
constexpr zoxqm_status make(int value) { return static_cast<zoxqm_status>(value); }
inline constexpr zoxqm_status kInitFailed = make(1000);
inline constexpr zoxqm_status kNotInitialized = make(1001);
inline constexpr zoxqm_status kArgumentsConflict = make(1002);
inline constexpr zoxqm_status kOsError = make(1010);
inline constexpr zoxqm_status kInvalidName = make(1020);
inline constexpr zoxqm_status kInvalidType = make(1021);
inline constexpr zoxqm_status kInvalidSize = make(1022);
inline constexpr zoxqm_status kInvalidCount = make(1023);
inline constexpr zoxqm_status kNotAllowed = make(1030);
inline constexpr zoxqm_status kAlreadyExists = make(1031);
inline constexpr zoxqm_status kNotPermitted = make(1032);
inline constexpr zoxqm_status kNotFound = make(1040);
inline constexpr zoxqm_status kIdInUse = make(1041);
inline constexpr zoxqm_status kConflictingId = make(1042);
inline constexpr zoxqm_status kConversionFailed = make(1043);
inline constexpr zoxqm_status kInvalidFileSpec = make(1050);
inline constexpr zoxqm_status kFileNotFound = make(1051);
inline constexpr zoxqm_status kIoFailed = make(1052);
inline constexpr zoxqm_status kInvalidUser = make(1060);
inline constexpr zoxqm_status kNotAuthorized = make(1061);
inline constexpr zoxqm_status kInvalidPassword = make(1062);
inline constexpr zoxqm_status kInvalidUserCertificate = make(1063);
inline constexpr zoxqm_status kInvalidCertificate = make(1070);
inline constexpr zoxqm_status kInvalidCertificateKey = make(1071);
inline constexpr zoxqm_status kNoKeyForCertificate = make(1072);
inline constexpr zoxqm_status kInvalidCertificateData = make(1073);
inline constexpr zoxqm_status kCertificateNotYetValid = make(1074);
inline constexpr zoxqm_status kCertificateExpired = make(1075);
inline constexpr zoxqm_status kInvalidAlgorithm = make(1076);
inline constexpr zoxqm_status kUserNotFound = make(1080);
inline constexpr zoxqm_status kCertificateNotFound = make(1081);
inline constexpr zoxqm_status kInvalidSignature = make(1090);
inline constexpr zoxqm_status kPlaintextData = make(1091);
inline constexpr zoxqm_status kSslError = make(2000);
inline constexpr zoxqm_status kAlgorithmError = make(2001);
}  // namespace sdstatus

// The text of one of the store's statuses (1000 and above): "Unknown error"
// for a value without one. Constant text; any thread.
const char* sdStatusText(zoxqm_status status);
// The text of any status: the store's below, the library's under 1000.
const char* sdAnyStatusText(zoxqm_status status);
