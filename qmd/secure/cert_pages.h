// The administration's four certificate pages: "certificates" shows the
// holder's slots and uses, "certificate_from_file" and
// "certificate_from_text" replace a slot's certificate, "assemble" binds
// the uses to slots. They are listeners of the administration's web server
// (qmd/admin/http_admin.h); the request is the page's message, whose form
// pairs are its "post-data" (else its "session-args") text.
//
// No page shows a private key of any kind or a pass phrase: a slot shows
// its certificate and the CERTIFICATE blocks of its stored data only.
#pragma once

#include "libqm/platform/qm_attr.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// Registers the four pages for the server's page port on `queue`. Pages
// registered before are freed first. The status of the first registration
// that fails (the others are then freed).
ZOXQM_NODISCARD zoxqm_status certHolderRegisterPages(zoxqm_u16 serverPort, zoxqmQueue queue);
// Takes the pages down; safe when none are registered.
void certHolderFreePages();

// A page's handler, as registered (tests call it with a request message).
void onCertificatePage(zoxqmEvent event, zoxqmMsg request, void* closure);

// The pages' closures: which page a handler serves.
enum class CertPage { kCertificates, kFromFile, kFromText, kAssemble };
void* certPageClosure(CertPage page);
