#include "qmd/secure/cert_pages.h"

#include <limits.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qmd/admin/http_admin.h"
#include "qmd/admin/http_page.h"
#include "qmd/process/options.h"
#include "qmd/secure/cert_holder.h"
#include "qmd/secure/store_directory.h"
#include "zoxqm/event.h"
#include "zoxqm/msg.h"

namespace {

constexpr char kMainTemplate[] =
    "<h2>Certificates</h2>\n"
    "<table class=\"certificates\">\n$_QUADREL_CERTIFICATE_LIST_$</table>\n"
    "<h2>Uses</h2>\n"
    "<form method=\"POST\" action=\"assemble\">\n"
    "<table class=\"uses\">\n$_QUADREL_USES_LIST_$</table>\n"
    "<input type=\"submit\" value=\"Apply\">\n"
    "</form>\n";

// "$_QUADREL_CERTIFICATE_INDEX_$" three times: the number shown, then the
// slot index of each form.
constexpr char kCertificateRow[] =
    "<tr><th>Certificate #$_QUADREL_CERTIFICATE_INDEX_$</th>"
    "<td>Source: $_QUADREL_CERTIFICATE_ORIGINAL_PATHNAME_$</td></tr>\n"
    "<tr><td colspan=\"2\"><pre>$_QUADREL_CERTIFICATE_TEXT_$</pre>"
    "<pre>$_QUADREL_CERTIFICATE_TEXT_$</pre></td></tr>\n"
    "<tr><td colspan=\"2\">"
    "<form method=\"POST\" action=\"certificate_from_file\">"
    "<input type=\"hidden\" name=\"certificate_index\" value=\"$_QUADREL_CERTIFICATE_INDEX_$\">"
    "File <input type=\"text\" name=\"certificate_pathname\"> "
    "Pass phrase <input type=\"password\" name=\"certificate_passphrase\"> "
    "<input type=\"submit\" value=\"Load file\"></form>"
    "<form method=\"POST\" action=\"certificate_from_text\">"
    "<input type=\"hidden\" name=\"certificate_index\" value=\"$_QUADREL_CERTIFICATE_INDEX_$\">"
    "<textarea name=\"certificate_text\" rows=\"8\" cols=\"66\"></textarea> "
    "Pass phrase <input type=\"password\" name=\"certificate_passphrase\"> "
    "<input type=\"submit\" value=\"Load text\"></form>"
    "</td></tr>\n";

constexpr char kUseRow[] =
    "<tr><td>$_QUADREL_USE_LABEL_$</td>"
    "<td><select name=\"$_QUADREL_CERTIFICATE_FOR_CASE_$\">$_QUADREL_USES_CERTIFICATE_LIST_$"
    "</select></td></tr>\n";

constexpr char kOption[] =
    "<option $_QUADREL_SELECTED_ATTRIBUTE_$value=\"$_QUADREL_OPTION_VALUE_$\">"
    "Certificate #$_QUADREL_OPTION_NUMBER_$</option>";

// The largest form value taken (a certificate text with its chain).
constexpr size_t kMaxFormValue = kCertFileLimit;

std::mutex gPagesMutex;
std::array<zoxqmEvent, 4> gPageEvents{};
constexpr std::array<const char*, 4> kPageNames = {"certificates", "certificate_from_file",
                                                   "certificate_from_text", "assemble"};
std::array<CertPage, 4> gPageKinds = {CertPage::kCertificates, CertPage::kFromFile,
                                      CertPage::kFromText, CertPage::kAssemble};

// A page made from a template and freed with its scope.
class Page {
 public:
  explicit Page(const char* pageTemplate) {
    if (httpPageFromTemplate(&page_, pageTemplate) != ZOXQM_OK) page_ = nullptr;
  }
  ~Page() {
    if (page_ != nullptr) (void)httpPageFree(page_);
  }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  HttpPage* get() const { return page_; }
  bool ok() const { return page_ != nullptr && status_ == ZOXQM_OK; }
  void reset() { keep(httpPageReset(page_)); }
  void put(const char* placeholder, const char* value) {
    keep(httpPageSubstitute(page_, placeholder, value));
  }
  void putUInt(const char* placeholder, zoxqm_u32 value) {
    keep(httpPageSubstituteUInt(page_, placeholder, value));
  }
  void putText(const char* placeholder, const std::string& value) {
    keep(httpPageSubstituteEncoded(page_, placeholder, value.c_str(), kPageHtml));
  }
  void append(const Page& other) { keep(httpPageAppend(page_, httpPageText(other.get()))); }
  const char* text() const { return httpPageText(page_); }

 private:
  void keep(zoxqm_status s) {
    if (page_ == nullptr) status_ = ZOXQM_NO_MEMORY;
    if (status_ == ZOXQM_OK) status_ = s;
  }
  HttpPage* page_ = nullptr;
  zoxqm_status status_ = ZOXQM_OK;
};

// The form pairs of a request, decoded; pass phrases are wiped with it.
class Form {
 public:
  // A post comes as the web server hands it: a message of the decoded
  // pairs; a GET's arguments as their encoded text.
  explicit Form(zoxqmMsg request) {
    zoxqmMsg posted = nullptr;
    if (zoxqmMsg_GetMsgEx(request, "post-data", &posted, 0) == ZOXQM_OK && posted != nullptr) {
      take(posted);
      return;
    }
    const char* text = nullptr;
    if (zoxqmMsg_GetStringEx(request, "session-args", &text, 0) == ZOXQM_OK && text != nullptr)
      parse(text);
  }
  ~Form() {
    for (auto& [name, value] : values_)
      if (!value.empty()) OPENSSL_cleanse(value.data(), value.size());
  }
  bool empty() const { return values_.empty(); }
  bool tooLarge() const { return tooLarge_; }
  const std::string* find(const std::string& name) const {
    auto it = values_.find(name);
    return it != values_.end() ? &it->second : nullptr;
  }

 private:
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  static std::string decode(const char* p, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      if (p[i] == '+') {
        out.push_back(' ');
      } else if (p[i] == '%' && i + 2 < n && hex(p[i + 1]) >= 0 && hex(p[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hex(p[i + 1]) * 16 + hex(p[i + 2])));
        i += 2;
      } else {
        out.push_back(p[i]);
      }
    }
    return out;
  }
  void take(zoxqmMsg posted) {
    for (zoxqm_u32 i = 0;; ++i) {
      zoxqmMsgField f;
      if (zoxqmMsg_GetFieldByIndex(posted, &f, i) != ZOXQM_OK) break;
      if (f.name == nullptr || f.type != ZOXQMMSG_TYPE_STRING || f.size == 0) continue;
      std::string value(f.data.str, f.size - 1);
      if (value.size() > kMaxFormValue) tooLarge_ = true;
      if (values_.find(f.name) == values_.end()) values_[f.name] = std::move(value);
    }
  }
  void parse(const char* text) {
    while (*text != '\0') {
      const char* end = strchr(text, '&');
      const size_t n = end != nullptr ? static_cast<size_t>(end - text) : strlen(text);
      const char* eq = static_cast<const char*>(memchr(text, '=', n));
      if (eq != nullptr) {
        const size_t valueLength = n - static_cast<size_t>(eq - text) - 1;
        if (valueLength > 3 * kMaxFormValue) {
          tooLarge_ = true;
        } else {
          std::string name = decode(text, static_cast<size_t>(eq - text));
          std::string value = decode(eq + 1, valueLength);
          if (value.size() > kMaxFormValue) tooLarge_ = true;
          if (values_.find(name) == values_.end()) values_[name] = std::move(value);
        }
      }
      text += n;
      if (*text == '&') ++text;
    }
  }
  std::map<std::string, std::string> values_;
  bool tooLarge_ = false;
};

// A decimal number of at most 9 digits.
bool decimal(const std::string* text, zoxqm_u32* value) {
  if (text == nullptr || text->empty() || text->size() > 9) return false;
  zoxqm_u32 v = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<zoxqm_u32>(c - '0');
  }
  *value = v;
  return true;
}

HttpRequest* requestOf(zoxqmMsg message) { return reinterpret_cast<HttpRequest*>(message); }

void userError(zoxqmMsg request, zoxqm_status status, const char* description) {
  (void)sendAdminUserError(requestOf(request), zoxqmStatus_GetText(status), description);
}

void sendCertificates(zoxqmMsg request) {
  std::array<CertSlotView, kCertSlots> slots;
  std::vector<CertUseView> uses;
  zoxqm_status s = certHolderView(&slots, &uses);
  if (s != ZOXQM_OK) {
    userError(request, s, "The certificate holder is not available.");
    return;
  }
  Page main(kMainTemplate), row(kCertificateRow), rows(nullptr);
  for (zoxqm_u32 i = 0; i < kCertSlots; ++i) {
    const CertSlotView& slot = slots[i];
    row.reset();
    row.putUInt("$_QUADREL_CERTIFICATE_INDEX_$", i + 1);
    row.putUInt("$_QUADREL_CERTIFICATE_INDEX_$", i);
    row.putUInt("$_QUADREL_CERTIFICATE_INDEX_$", i);
    if (slot.filled) {
      row.putText("$_QUADREL_CERTIFICATE_ORIGINAL_PATHNAME_$",
                  slot.sourcePath.empty() ? "N/A" : slot.sourcePath);
      row.putText("$_QUADREL_CERTIFICATE_TEXT_$", slot.certificatePem);
      row.putText("$_QUADREL_CERTIFICATE_TEXT_$", slot.storedCertificates);
    } else {
      row.put("$_QUADREL_CERTIFICATE_ORIGINAL_PATHNAME_$", "");
      row.put("$_QUADREL_CERTIFICATE_TEXT_$", "");
      row.put("$_QUADREL_CERTIFICATE_TEXT_$", "");
    }
    rows.append(row);
  }
  main.put("$_QUADREL_CERTIFICATE_LIST_$", rows.text());
  Page useRow(kUseRow), useRows(nullptr), option(kOption), options(nullptr);
  for (const CertUseView& use : uses) {
    httpPageClear(options.get());
    for (zoxqm_u32 i = 0; i < kCertSlots; ++i) {
      if (!slots[i].filled) continue;
      option.reset();
      option.put("$_QUADREL_SELECTED_ATTRIBUTE_$", use.slot == i ? "selected " : "");
      option.putUInt("$_QUADREL_OPTION_VALUE_$", i);
      option.putUInt("$_QUADREL_OPTION_NUMBER_$", i + 1);
      options.append(option);
    }
    useRow.reset();
    useRow.putText("$_QUADREL_USE_LABEL_$", use.description);
    useRow.putUInt("$_QUADREL_CERTIFICATE_FOR_CASE_$", use.code);
    useRow.put("$_QUADREL_USES_CERTIFICATE_LIST_$", options.text());
    useRows.append(useRow);
  }
  main.put("$_QUADREL_USES_LIST_$", useRows.text());
  if (!(main.ok() && row.ok() && rows.ok() && useRow.ok() && useRows.ok() && option.ok() &&
        options.ok())) {
    userError(request, ZOXQM_NO_MEMORY, "The page could not be made.");
    return;
  }
  (void)sendAdminCertificatesPage(requestOf(request), main.text());
}

// "certificate_from_file" and "certificate_from_text".
constexpr char kFileNotOpened[] =
    "The certificate file you specified could not be opened: File not found, not accessible or "
    "invalid certificate.";

void setCertificate(zoxqmMsg request, const Form& form, bool fromFile) {
  const char* valueName = fromFile ? "certificate_pathname" : "certificate_text";
  const std::string* index = form.find("certificate_index");
  const std::string* value = form.find(valueName);
  const std::string* pass = form.find("certificate_passphrase");
  if (index == nullptr || index->empty() || value == nullptr || value->empty() || pass == nullptr ||
      form.tooLarge()) {
    userError(request, ZOXQM_INVALID_ARG,
              fromFile ? "Please check your pathname and passphrase."
                       : "Please check your text and passphrase.");
    return;
  }
  zoxqm_u32 slot = 0;
  if (decimal(index, &slot) && slot < kCertSlots) {
    char err[256] = {};
    std::string file;
    if (fromFile && !resolveInStoreDirectory(*value, &file)) {
      userError(request, ZOXQM_INVALID_ARG, kFileNotOpened);
      return;
    }
    const zoxqm_status s =
        fromFile ? certHolderSetFromFile(slot, file.c_str(), pass->c_str(), err, sizeof err)
                 : certHolderSetFromText(slot, value->c_str(), pass->c_str(), err, sizeof err);
    if (s != ZOXQM_OK) {
      userError(request, s, err);
      return;
    }
  }
  sendCertificates(request);
}

void assemble(zoxqmMsg request, const Form& form) {
  std::array<CertSlotView, kCertSlots> slots;
  std::vector<CertUseView> uses;
  zoxqm_status s = form.empty() ? ZOXQM_INVALID_ARG : certHolderView(&slots, &uses);
  // Every value is checked before anything changes.
  std::vector<std::pair<zoxqm_u32, zoxqm_u32>> changes;
  for (const CertUseView& use : uses) {
    zoxqm_u32 slot = 0;
    if (s == ZOXQM_OK && !decimal(form.find(std::to_string(use.code)), &slot))
      s = ZOXQM_INVALID_ARG;
    if (s == ZOXQM_OK && slot != use.slot) changes.emplace_back(use.code, slot);
  }
  if (s != ZOXQM_OK) {
    userError(request, s, "Invalid request.");
    return;
  }
  for (const auto& [code, slot] : changes) {
    char err[256] = {};
    s = certHolderAssignUse(code, slot, err, sizeof err);
    if (s != ZOXQM_OK) {
      userError(request, s, err);
      return;
    }
  }
  sendCertificates(request);
}

}  // namespace

void* certPageClosure(CertPage page) { return &gPageKinds[static_cast<size_t>(page)]; }

void onCertificatePage(zoxqmEvent event, zoxqmMsg request, void* closure) {
  const CertPage page = *static_cast<const CertPage*>(closure);
  HttpRequest* r = requestOf(request);
  if (checkAdminRedirect(event, r, "certificates", 1) != 0) return;
  if (checkAdminAccess(r) != 0) return;
  const Form form(request);
  switch (page) {
    case CertPage::kCertificates:
      sendCertificates(request);
      break;
    case CertPage::kFromFile:
    case CertPage::kFromText:
      if (form.empty())
        sendCertificates(request);
      else
        setCertificate(request, form, page == CertPage::kFromFile);
      break;
    case CertPage::kAssemble:
      assemble(request, form);
      break;
  }
}

zoxqm_status certHolderRegisterPages(zoxqm_u16 serverPort, zoxqmQueue queue) {
  certHolderFreePages();
  std::lock_guard<std::mutex> hold(gPagesMutex);
  for (size_t i = 0; i < gPageEvents.size(); ++i) {
    const zoxqm_status s = httpRegisterPage(serverPort, &gPageEvents[i], queue, onCertificatePage,
                                            kPageNames[i], &gPageKinds[i]);
    if (s == ZOXQM_OK) continue;
    gPageEvents[i] = 0;
    for (size_t j = 0; j < i; ++j) {
      (void)zoxqmEvent_DestroyEx(gPageEvents[j], nullptr);
      gPageEvents[j] = 0;
    }
    return s;
  }
  return ZOXQM_OK;
}

void certHolderFreePages() {
  std::lock_guard<std::mutex> hold(gPagesMutex);
  for (zoxqmEvent& e : gPageEvents) {
    if (e != 0) (void)zoxqmEvent_DestroyEx(e, nullptr);
    e = 0;
  }
}
