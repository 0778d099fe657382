#include "src/davor/transport.h"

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
  ~Certs() {
    for (X509* c : list) X509_free(c);
  }
};

namespace {

// Adds the deployment's CAs to the store that libcurl filled with the system's bundle.
CURLcode AddExtraCas(CURL*, void* ssl_ctx, void* user) {
  auto* certs = static_cast<const std::vector<X509*>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!store) return CURLE_SSL_CERTPROBLEM;
  for (X509* c : *certs) X509_STORE_add_cert(store, c);  // a certificate already there is fine
  return CURLE_OK;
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
  if (path.empty()) return trust;
  std::string pem;
  if (platform::ReadFileBytes(path, pem) != platform::kErrorSuccess) {
    outputVerbose(options, "Extra CA file unreadable: %s.\n", path.c_str());
    return trust;
  }
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return trust;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) trust->certs_->list.push_back(cert);
  BIO_free(bio);
  if (trust->certs_->list.empty()) outputVerbose(options, "Extra CA file holds no certificate: %s.\n", path.c_str());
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
