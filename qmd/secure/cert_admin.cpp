#include "qmd/secure/cert_admin.h"

#include "libqm/platform/derror.h"
#include "qmd/secure/cert_holder.h"
#include "qmd/secure/cert_pages.h"
#include "qmd/secure/ssl_roles.h"

namespace {

void onHttpsCertificate(const void* pem, zoxqm_u32 length, const char* passPhrase, void*) {
  const int st = registerSslRoleHttps(pem, length, passPhrase);
  if (st != 0) _zoxqm_derror("Unable to register certificate [%d].", st);
}

zoxqm_status start(bool httpsCallback, zoxqm_u16 pagePort, zoxqmQueue pageQueue) {
  zoxqm_status s = certHolderRegisterUse(kCertUseHttps, "HTTPS (between daemon and Web browser)",
                                         httpsCallback ? onHttpsCertificate : nullptr, nullptr);
  if (s == ZOXQM_OK) s = certHolderRegisterPages(pagePort, pageQueue);
  return s;
}

constexpr AdminSslParts kParts = {start, certHolderFreePages};

}  // namespace

const AdminSslParts* certAdminParts() { return &kParts; }
