#include "platform/net/curl_setup.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"

namespace platform {

namespace {

std::atomic<size_t> g_bundle_reads{0};

// Adds the deployment's CAs to the store that libcurl filled with the system's bundle.
CURLcode AddExtraCas(CURL*, void* ssl_ctx, void* user) {
  auto* certs = static_cast<const std::vector<X509*>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!store) return CURLE_SSL_CERTPROBLEM;
  for (X509* c : *certs) X509_STORE_add_cert(store, c);  // one already there is fine
  return CURLE_OK;
}

// A certificate works out what its extensions say (its key identifiers, say) the first time a
// chain is built with it, and writes that into the certificate. A certificate that stores
// share between connections on several threads has that done before it is shared, so that
// building chains only reads it.
void SettleForSharing(X509* cert) { X509_check_purpose(cert, -1, 0); }

// Whether libcurl says where its CA bundle and folder are, so that a store can be made that
// trusts what it trusts by default.
bool KnowsSystemCas() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info && info->age >= CURLVERSION_SEVENTH;
}

// An empty store that verifies as libcurl sets its own stores up and looks into libcurl's CA
// folder (a folder of hashed names is only looked into while a chain is built).
X509_STORE* NewStore() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  if (info->capath && X509_STORE_load_path(store, info->capath) != 1) {
    X509_STORE_free(store);
    return nullptr;
  }
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// The stores every set-up of the process shares (each is reference-counted; a connection
// holds its own reference). Reading the system's bundle is the costly part of a connection's
// start, so it is read once, into `system`; a set-up with extra CAs gets a copy of it with
// those added, kept for the next set-up that brings the same ones. A read that fails (the
// descriptor limit reached, the bundle being replaced by a package update) is not kept: the
// next TLS connection that needs the store reads it again.
struct SharedStores {
  std::mutex mu;
  X509_STORE* system = nullptr;   // null until the bundle was read
  std::string extra_key;          // the certificates `with_extra` adds
  X509_STORE* with_extra = nullptr;
};

SharedStores& Stores() {
  static SharedStores* stores = new SharedStores;  // outlives every set-up, also at exit
  return *stores;
}

// The system's store, or null when its bundle cannot be read now; caller holds stores.mu.
X509_STORE* SystemStoreLocked(SharedStores& stores) {
  if (stores.system) return stores.system;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  X509_STORE* store = NewStore();
  if (store && info->cainfo) {
    g_bundle_reads.fetch_add(1);
    if (X509_STORE_load_file(store, info->cainfo) != 1) {
      X509_STORE_free(store);
      store = nullptr;
    }
  }
  if (store) {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int k = 0; k < sk_X509_OBJECT_num(objects); ++k)
      if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, k))) SettleForSharing(cert);
  }
  ERR_clear_error();
  stores.system = store;
  return store;
}

// A new reference to a store that trusts what libcurl trusts by default plus `extra`; null
// when the bundle cannot be read, so that the connection then fails as libcurl would.
X509_STORE* SharedStore(const std::vector<X509*>& extra, const std::string& key) {
  SharedStores& stores = Stores();
  std::lock_guard lk(stores.mu);
  X509_STORE* system = SystemStoreLocked(stores);
  if (!system) return nullptr;
  X509_STORE* chosen = system;
  if (!extra.empty()) {
    if (!stores.with_extra || stores.extra_key != key) {
      X509_STORE* store = NewStore();
      if (!store) return nullptr;
      // A connection may be looking into the system's store meanwhile (and adding what it
      // found in the CA folder).
      X509_STORE_lock(system);
      STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(system);
      for (int k = 0; k < sk_X509_OBJECT_num(objects); ++k) {
        X509_OBJECT* o = sk_X509_OBJECT_value(objects, k);
        if (X509* cert = X509_OBJECT_get0_X509(o)) X509_STORE_add_cert(store, cert);
        else if (X509_CRL* crl = X509_OBJECT_get0_X509_CRL(o)) X509_STORE_add_crl(store, crl);
      }
      X509_STORE_unlock(system);
      for (X509* c : extra) X509_STORE_add_cert(store, c);  // a certificate already there is fine
      ERR_clear_error();
      X509_STORE_free(stores.with_extra);  // set-ups still using it hold their own references
      stores.with_extra = store;
      stores.extra_key = key;
    }
    chosen = stores.with_extra;
  }
  X509_STORE_up_ref(chosen);
  return chosen;
}

}  // namespace

// A set-up's trust: the certificates of the settings, and the shared store with them that its
// first connection takes (null until then; a connection that found the system's bundle
// unreadable leaves it null, for the next one to try again).
struct CurlTrust {
  std::vector<X509*> certs;
  std::string certs_key;  // the DER bytes of `certs` one after the other
  std::mutex mu;
  X509_STORE* store = nullptr;  // guarded by mu; a reference of our own

  ~CurlTrust() {
    for (X509* c : certs) X509_free(c);
    X509_STORE_free(store);
  }
  X509_STORE* Store() {
    std::lock_guard lk(mu);
    if (!store) store = SharedStore(certs, certs_key);
    return store;
  }
};

namespace {

// Gives the connection the set-up's store in place of one of its own. Called only when a
// TLS connection starts, so a request that fails before (on the name, say) makes no store.
CURLcode UseStore(CURL*, void* ssl_ctx, void* user) {
  X509_STORE* store = static_cast<CurlTrust*>(user)->Store();
  // What libcurl reports itself when it cannot read its bundle.
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

}  // namespace

struct CurlNetSetup::State {
  std::string ca_file;
  CaFile ca_state = CaFile::kNotSet;
  CurlTrust trust;
  // name -> address of every usable override, read with the settings.
  std::vector<std::pair<std::string, std::string>> overrides;
  // One resolve list per port of the URLs applied (each also holding 80 and 443), kept until
  // the set-up ends: a transfer may still be waiting to start with it.
  mutable std::mutex resolve_mu;
  mutable std::map<long, curl_slist*> resolve;  // guarded by resolve_mu
  ~State() {
    for (auto& [port, list] : resolve) curl_slist_free_all(list);
  }
};

size_t SystemCaBundleReads() { return g_bundle_reads.load(); }

namespace {

void ReadExtraCas(CurlNetSetup::CaFile& state, const std::string& path, std::vector<X509*>& out) {
  if (path.empty()) return;
  std::string pem;
  if (ReadFileBytes(path, pem) != kErrorSuccess) {
    state = CurlNetSetup::CaFile::kUnreadable;
    return;
  }
  if (BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))) {
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      SettleForSharing(cert);
      out.push_back(cert);
    }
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
  ReadExtraCas(state_->ca_state, state_->ca_file, state_->trust.certs);
  for (X509* c : state_->trust.certs) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(c, &der);
    if (n > 0) state_->trust.certs_key.append(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
  }

  auto overrides = SettingAt("/resolver/overrides");
  if (overrides.is_object()) {
    for (auto it = overrides.begin(); it != overrides.end(); ++it)
      if (auto address = ResolverOverride(it.key())) state_->overrides.emplace_back(it.key(), *address);
  }
}

CurlNetSetup::~CurlNetSetup() = default;

size_t CurlNetSetup::extra_ca_count() const { return state_->trust.certs.size(); }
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
  if (KnowsSystemCas() && curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, UseStore) == CURLE_OK) {
    // libcurl reads no CA file or folder of its own then.
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &state_->trust);
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    trusted = true;
  }
  if (!trusted && !state_->trust.certs.empty()) {
    // Only an OpenSSL build of libcurl takes the context callback; without it the extra CAs
    // are missing, which fails closed (their servers are refused).
    if (set("CURLOPT_SSL_CTX_FUNCTION", curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, AddExtraCas)))
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<std::vector<X509*>*>(&state_->trust.certs));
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
