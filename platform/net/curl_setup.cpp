#include "platform/net/curl_setup.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"

namespace platform {

struct CurlNetSetup::State {
  std::vector<X509*> certs;
  curl_slist* resolve = nullptr;
  ~State() {
    for (X509* c : certs) X509_free(c);
    if (resolve) curl_slist_free_all(resolve);
  }
};

namespace {

// Adds the deployment's CAs to the store that libcurl filled with the system's bundle.
CURLcode AddExtraCas(CURL*, void* ssl_ctx, void* user) {
  auto* certs = static_cast<const std::vector<X509*>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!store) return CURLE_SSL_CERTPROBLEM;
  for (X509* c : *certs) X509_STORE_add_cert(store, c);  // one already there is fine
  return CURLE_OK;
}

void ReadExtraCas(std::vector<X509*>& out) {
  auto setting = SettingAt("/tls/ca_file");
  if (!setting.is_string() || setting.get<std::string>().empty()) return;
  std::string pem;
  if (ReadFileBytes(setting.get<std::string>(), pem) != kErrorSuccess || pem.empty()) return;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(cert);
  BIO_free(bio);
}

// The URL's explicit or default port; 0 when the URL cannot be parsed.
long UrlPort(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return 0;
  long port = 0;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* p = nullptr;
    if (curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK && p) port = std::strtol(p, nullptr, 10);
    curl_free(p);
  }
  curl_url_cleanup(u);
  return port;
}

}  // namespace

std::optional<std::string> ResolverOverride(std::string_view host) {
  if (host.empty()) return std::nullopt;
  auto overrides = SettingAt("/resolver/overrides");
  if (!overrides.is_object()) return std::nullopt;
  for (auto it = overrides.begin(); it != overrides.end(); ++it) {
    if (!EqualsNoCase(it.key(), host) || !it.value().is_string()) continue;
    std::string address = it.value().get<std::string>();
    in_addr a{};
    if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return std::nullopt;
    return address;
  }
  return std::nullopt;
}

CurlNetSetup::CurlNetSetup() : state_(std::make_unique<State>()) {}
CurlNetSetup::~CurlNetSetup() = default;

size_t CurlNetSetup::extra_ca_count() const { return state_->certs.size(); }

bool CurlNetSetup::Apply(CURL* curl, std::string_view url) {
  bool ok = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK && ok;
  ok = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK && ok;
  ok = curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK && ok;
  if (state_->certs.empty()) ReadExtraCas(state_->certs);
  if (!state_->certs.empty()) {
    // Only an OpenSSL build of libcurl takes the context callback; without it the extra CAs
    // are missing, which fails closed (their servers are refused).
    if (curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, AddExtraCas) == CURLE_OK)
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &state_->certs);
  }

  if (state_->resolve) {
    curl_slist_free_all(state_->resolve);
    state_->resolve = nullptr;
  }
  auto overrides = SettingAt("/resolver/overrides");
  if (overrides.is_object() && !overrides.empty()) {
    std::set<long> ports = {80, 443};
    if (long p = UrlPort(url); p > 0) ports.insert(p);
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
      auto address = ResolverOverride(it.key());
      if (!address) continue;
      for (long port : ports) {
        std::string entry = it.key() + ":" + std::to_string(port) + ":" + *address;
        if (curl_slist* next = curl_slist_append(state_->resolve, entry.c_str())) state_->resolve = next;
      }
    }
    if (state_->resolve) curl_easy_setopt(curl, CURLOPT_RESOLVE, state_->resolve);
  }
  return ok;
}

}  // namespace platform
