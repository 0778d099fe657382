#include "platform/net/curl_setup.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"

namespace platform {

struct CurlNetSetup::State {
  std::string ca_file;
  CaFile ca_state = CaFile::kNotSet;
  std::vector<X509*> certs;
  // The system's CAs plus `certs`; null when the system's bundle could not be read.
  X509_STORE* store = nullptr;
  // name -> address of every usable override, read with the settings.
  std::vector<std::pair<std::string, std::string>> overrides;
  // One resolve list per port of the URLs applied (each also holding 80 and 443), kept until
  // the set-up ends: a transfer may still be waiting to start with it.
  mutable std::mutex resolve_mu;
  mutable std::map<long, curl_slist*> resolve;  // guarded by resolve_mu
  ~State() {
    for (X509* c : certs) X509_free(c);
    X509_STORE_free(store);
    for (auto& [port, list] : resolve) curl_slist_free_all(list);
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

// Gives the connection the set-up's store in place of one of its own.
CURLcode UseStore(CURL*, void* ssl_ctx, void* user) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(user));
  return CURLE_OK;
}

// A store that trusts what libcurl trusts by default (its CA bundle and CA folder) plus
// `extra`, verifying as libcurl sets its own stores up; none when the bundle cannot be read,
// so that libcurl then reports that as it would.
X509_STORE* SystemStore(const std::vector<X509*>& extra) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info || info->age < CURLVERSION_SEVENTH) return nullptr;
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  bool ok = true;
  if (info->cainfo) ok = X509_STORE_load_file(store, info->cainfo) == 1;
  // A folder of hashed names is only looked into while a chain is built.
  if (ok && info->capath) ok = X509_STORE_load_path(store, info->capath) == 1;
  for (X509* c : extra) X509_STORE_add_cert(store, c);  // a certificate already there is fine
  ERR_clear_error();
  if (!ok) {
    X509_STORE_free(store);
    return nullptr;
  }
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

void ReadExtraCas(CurlNetSetup::CaFile& state, const std::string& path, std::vector<X509*>& out) {
  if (path.empty()) return;
  std::string pem;
  if (ReadFileBytes(path, pem) != kErrorSuccess) {
    state = CurlNetSetup::CaFile::kUnreadable;
    return;
  }
  if (BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))) {
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(cert);
    BIO_free(bio);
  }
  ERR_clear_error();
  state = out.empty() ? CurlNetSetup::CaFile::kNoCertificate : CurlNetSetup::CaFile::kRead;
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
  auto entry = ResolverOverrideEntry(host);
  if (!entry || entry->empty()) return std::nullopt;
  return entry;
}

CurlNetSetup::CurlNetSetup() : state_(std::make_unique<State>()) {
  auto setting = SettingAt("/tls/ca_file");
  if (setting.is_string()) state_->ca_file = setting.get<std::string>();
  ReadExtraCas(state_->ca_state, state_->ca_file, state_->certs);
  state_->store = SystemStore(state_->certs);

  auto overrides = SettingAt("/resolver/overrides");
  if (overrides.is_object()) {
    for (auto it = overrides.begin(); it != overrides.end(); ++it)
      if (auto address = ResolverOverride(it.key())) state_->overrides.emplace_back(it.key(), *address);
  }
}

CurlNetSetup::~CurlNetSetup() = default;

size_t CurlNetSetup::extra_ca_count() const { return state_->certs.size(); }
CurlNetSetup::CaFile CurlNetSetup::ca_file_state() const { return state_->ca_state; }
const std::string& CurlNetSetup::ca_file() const { return state_->ca_file; }

bool CurlNetSetup::Apply(CURL* curl, std::string_view url, const RefusedOption& refused) const {
  bool ok = true;
  auto set = [&](const char* text, CURLcode rc) {
    if (rc == CURLE_OK) return true;
    if (refused) refused(text, rc);
    return false;
  };
  ok = set("CURLOPT_SSL_VERIFYHOST, 2L", curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L)) && ok;
  ok = set("CURLOPT_SSL_VERIFYPEER, 1L", curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L)) && ok;
  ok = set("CURLOPT_PROTOCOLS_STR, \"http,https\"", curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https")) && ok;
  ok = set("CURLOPT_REDIR_PROTOCOLS_STR, \"http,https\"",
           curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https")) &&
       ok;

  bool trusted = false;
  if (state_->store && curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, UseStore) == CURLE_OK) {
    // libcurl reads no CA file or folder of its own then.
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, state_->store);
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    trusted = true;
  }
  if (!trusted && !state_->certs.empty()) {
    // Only an OpenSSL build of libcurl takes the context callback; without it the extra CAs
    // are missing, which fails closed (their servers are refused).
    if (set("CURLOPT_SSL_CTX_FUNCTION", curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, AddExtraCas)))
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<std::vector<X509*>*>(&state_->certs));
  }

  if (!state_->overrides.empty()) {
    const long port = UrlPort(url);
    curl_slist* list = nullptr;
    {
      std::lock_guard lk(state_->resolve_mu);
      auto [at, added] = state_->resolve.try_emplace(port, nullptr);
      if (added) {
        std::set<long> ports = {80, 443};
        if (port > 0) ports.insert(port);
        for (const auto& [name, address] : state_->overrides) {
          for (long p : ports) {
            std::string entry = name + ":" + std::to_string(p) + ":" + address;
            if (curl_slist* next = curl_slist_append(at->second, entry.c_str())) at->second = next;
          }
        }
      }
      list = at->second;
    }
    // Without its entries an overridden name would go to the system's resolver.
    if (list) ok = set("CURLOPT_RESOLVE", curl_easy_setopt(curl, CURLOPT_RESOLVE, list)) && ok;
  }
  return ok;
}

}  // namespace platform
