// Test helpers of the downloader: the local file server (peers/file_server) started on a
// loopback port for one test, plain HTTP GETs for its control and statistics, test data and
// a test CA made with the openssl command.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace davor_test {

class FileServer {
 public:
  // Serves `root` (a host folder); with `cert` and `key` it speaks HTTPS.
  explicit FileServer(const std::string& root, const std::string& cert = "", const std::string& key = "");
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>/<name>" (https and "localhost" for TLS, to match the certificate).
  std::string url(const std::string& name) const;
  // Sets switches: Control("fail_get=2&rate=1000"); "reset=1" clears them and the statistics.
  nlohmann::json control(const std::string& query) const;
  nlohmann::json stats() const;
  // Requests of the statistics with the given method.
  int countRequests(const std::string& method) const;
  // Requests with the given method that have reached the server, answered or not.
  int countArrived(const std::string& method) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool tls_ = false;
};

// Body of a plain GET (no TLS check needed: control URLs are plain HTTP).
std::string HttpGet(const std::string& url, long* status = nullptr);

// Writes `size` pseudo-random bytes (seeded) to a host file.
bool WriteRandomFile(const std::string& host_path, int64_t size, uint32_t seed = 1);
std::string ReadHostFile(const std::string& host_path);
std::string Md5HexOfHostFile(const std::string& host_path);
bool HostFileExists(const std::string& host_path);

// A name that no resolver knows (the reserved top-level domain "test"): only the settings'
// resolver override can point it at a server.
inline constexpr char kOverriddenHost[] = "downloads.davor.test";

// A CA and a server certificate for "localhost", kOverriddenHost and 127.0.0.1 signed by it,
// made in `dir` with the openssl command: ca.pem, server.pem, server.key.
bool MakeTestPki(const std::string& dir);

// Host path of the file server script.
std::string FileServerScript();

}  // namespace davor_test
