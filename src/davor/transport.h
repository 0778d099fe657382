// Transport settings shared by the probe and the slices: TLS verification of peer and host
// against the system's CA bundle plus the deployment's extra CA certificates, and the
// protocols a request or a redirect may use (http and https only).
//
// The extra CA file is the setting "/tls/ca_file" of the machine's settings.json: a Windows
// path of the simulated machine ("C:\ProgramData\...\ca.pem", "Z:\etc\...") or a host path
// ("/etc/..."), holding one or more PEM certificates. It is read once per run; an unreadable
// or empty file adds nothing (the system CAs still apply). The system's CAs (libcurl's own
// CA bundle and folder) and the extra ones make one certificate store, built once per
// TlsTrust and shared by every connection that `apply` is given.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "src/davor/davor.h"

namespace davor {

class TlsTrust {
 public:
  // Reads the extra CA certificates named by the settings.
  static std::shared_ptr<TlsTrust> FromSettings(const Options* options);
  // Loads PEM certificates from a file (Windows or host path); empty path adds nothing.
  static std::shared_ptr<TlsTrust> FromFile(const std::string& path, const Options* options);
  ~TlsTrust();
  size_t certificateCount() const;

  // Sets peer and host verification, the extra CAs and the allowed protocols on `curl`.
  // Returns false when a setting that keeps the transfer safe was refused.
  bool apply(CURL* curl, const Options* options) const;

 private:
  struct Certs;
  std::unique_ptr<Certs> certs_;
};

}  // namespace davor
