// The templates of the secure daemon's store pages (sd_pages.cpp). Every
// placeholder that takes outside text sits in a quoted attribute or in a
// cell; the pages escape what they put there.
#pragma once

namespace sdforms {

extern const char kNetworksPage[];
extern const char kPairRow[];
extern const char kSubjectsPage[];
extern const char kSubjectRow[];
extern const char kEmptyRow[];
extern const char kUsersPage[];
extern const char kOption[];
extern const char kPasswordPage[];
extern const char kCertificatesPage[];
extern const char kCertificateOption[];
extern const char kCertificatePage[];
extern const char kAddCertificatePage[];
extern const char kDefaultPairForm[];

}  // namespace sdforms
