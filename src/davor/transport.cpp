#include "src/davor/transport.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"

namespace davor {

struct TlsTrust::Certs {
  std::vector<X509*> list;
  // The system's CAs plus `list`, loaded once and handed to every connection of the run.
  X509_STORE* store = nullptr;
  ~Certs() {
    for (X509* c : list) X509_free(c);
    X509_STORE_free(store);
  }
};

namespace {

void ReadExtraCas(const std::string& path, const Options* options, std::vector<X509*>& list) {
  if (path.empty()) return;
  std::string pem;
  if (platform::ReadFileBytes(path, pem) != platform::kErrorSuccess) {
    outputVerbose(options, "Extra CA file unreadable: %s.\n", path.c_str());
    return;
  }
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) list.push_back(cert);
  BIO_free(bio);
  if (list.empty()) outputVerbose(options, "Extra CA file holds no certificate: %s.\n", path.c_str());
}

// Adds the deployment's CAs to the store that libcurl filled with the system's bundle.
CURLcode AddExtraCas(CURL*, void* ssl_ctx, void* user) {
  auto* certs = static_cast<const std::vector<X509*>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!store) return CURLE_SSL_CERTPROBLEM;
  for (X509* c : *certs) X509_STORE_add_cert(store, c);  // a certificate already there is fine
  return CURLE_OK;
}

// Gives the connection the run's store in place of one of its own.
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

}  // namespace

TlsTrust::~TlsTrust() = default;

size_t TlsTrust::certificateCount() const { return certs_ ? certs_->list.size() : 0; }

std::shared_ptr<TlsTrust> TlsTrust::FromSettings(const Options* options) {
  auto setting = platform::SettingAt("/tls/ca_file");
  std::string path = setting.is_string() ? setting.get<std::string>() : std::string();
  return FromFile(path, options);
}

std::shared_ptr<TlsTrust> TlsTrust::FromFile(const std::string& path, const Options* options) {
  auto trust = std::shared_ptr<TlsTrust>(new TlsTrust());
  trust->certs_ = std::make_unique<Certs>();
  ReadExtraCas(path, options, trust->certs_->list);
  // Reading the CA bundle is the costly part of a connection's start, and concurrent reads
  // contend in OpenSSL: it is read once here instead of once per connection.
  trust->certs_->store = SystemStore(trust->certs_->list);
  return trust;
}

bool TlsTrust::apply(CURL* curl, const Options* options) const {
  CURLcode rc;
  bool ok = true;
  if ((rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L))) {
    outputVerbose(options, "curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) failed, return: %ld.\n", static_cast<long>(rc));
    ok = false;
  }
  if ((rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L))) {
    outputVerbose(options, "curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) failed, return: %ld.\n", static_cast<long>(rc));
    ok = false;
  }
  if ((rc = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"))) {
    outputVerbose(options, "curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, \"http,https\") failed, return: %ld.\n", static_cast<long>(rc));
    ok = false;
  }
  if ((rc = curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"))) {
    outputVerbose(options, "curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, \"http,https\") failed, return: %ld.\n", static_cast<long>(rc));
    ok = false;
  }
  if (certs_ && certs_->store) {
    // libcurl reads no CA file or folder of its own then; without the context callback (a
    // libcurl not built on OpenSSL) its defaults and the extra CAs below stay as they were.
    if ((rc = curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, UseStore)) == CURLE_OK) {
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, certs_->store);
      curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
      return ok;
    }
  }
  if (certs_ && !certs_->list.empty()) {
    // Only an OpenSSL build of libcurl takes the context callback; without it the extra CAs
    // are missing, which fails closed (their servers are refused).
    if ((rc = curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, AddExtraCas)) == CURLE_OK)
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<std::vector<X509*>*>(&certs_->list));
    else
      outputVerbose(options, "curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION) failed, return: %ld.\n", static_cast<long>(rc));
  }
  return ok;
}

}  // namespace davor
