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

// The holder calls the callback at once when the use's slot holds a
// certificate, so the HTTPS role is ready on return when it can be.
zoxqm_status registerUse(bool httpsCallback, bool* httpsReady) {
  const zoxqm_status s =
      certHolderRegisterUse(kCertUseHttps, "HTTPS (between daemon and Web browser)",
                            httpsCallback ? onHttpsCertificate : nullptr, nullptr);
  *httpsReady = s == ZOXQM_OK && httpsCallback && sslRoleHttpsReady();
  return s;
}

zoxqm_status start(zoxqm_u16 pagePort, zoxqmQueue pageQueue) {
  return certHolderRegisterPages(pagePort, pageQueue);
}

constexpr AdminSslParts kParts = {registerUse, start, certHolderFreePages};

}  // namespace

const AdminSslParts* certAdminParts() { return &kParts; }
