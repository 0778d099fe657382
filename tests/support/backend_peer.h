// Runs the back-end service (peers/backend/backend.py) for one test: HTTPS on a loopback
// port with a CA made for the run, the installer's settings pointed at it, and helpers to
// set answers and faults and to read the requests it recorded (with the problems its
// request checks found). Control calls are synchronous; the object belongs to the test's
// thread. The service is killed with the object and never outlives the test process.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testing_support {

class BackendPeer {
 public:
  struct Options {
    std::string archives;   // host folder of NAME.7z archives (and components.json)
    std::string installer;  // host path of a newer installer, served under /installer/
    std::string answers;    // host folder of <endpoint>.json answers
    std::vector<std::string> host_names;  // production, then test host
    bool foreign_cert = false;  // present a certificate of another CA than ca_file()
  };

  // `dir` is a host folder of the test for the service's state (certificates, record,
  // uploads). Starts the service; ok() tells whether it runs.
  explicit BackendPeer(std::string dir);
  BackendPeer(std::string dir, const Options& options);
  ~BackendPeer();
  BackendPeer(const BackendPeer&) = delete;
  BackendPeer& operator=(const BackendPeer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // Writes the service's settings (base URLs, CA file, resolver overrides) into the current
  // machine's settings.json, value by value: the machine's other settings stay.
  void Configure() const;
  nlohmann::json settings() const;
  const std::string& dir() const { return dir_; }
  std::string ca_file() const { return dir_ + "/pki/ca.pem"; }
  // A certificate chain from another CA, for a service that must be refused.
  std::string other_cert() const { return dir_ + "/pki/other-server.pem"; }
  std::string other_key() const { return dir_ + "/pki/other-server.key"; }
  // "https://<production host>:<port>" and the test host's.
  std::string production_url() const;
  std::string test_url() const;
  // "https://127.0.0.1:<port>" (files of answers live there).
  std::string files_base() const;

  // POST /_control/<call> with `body`; the parsed answer (null when the call failed).
  nlohmann::json Control(const std::string& call, const nlohmann::json& body = nlohmann::json::object()) const;
  // {"endpoint": .., "kind": .., ...}: see peers/backend/README.md.
  void SetFault(const nlohmann::json& fault) const;
  void SetAnswer(const std::string& endpoint, const nlohmann::json& answer) const;
  void SetRawAnswer(const std::string& endpoint, const std::string& text, int status = 200) const;
  // Sends the files of a file endpoint ("archives", "installer") at `bytes_per_second` per
  // connection, transfers under way included; 0 lifts the throttle.
  void Throttle(const std::string& endpoint, int64_t bytes_per_second) const;
  void Reset() const;
  std::vector<nlohmann::json> Requests() const;
  // Body bytes sent so far for requests of `path` ("/archives/NAME.7z") whose seq is above
  // `after_seq` (transfers under way count what they have sent).
  int64_t BodyBytes(const std::string& path, int64_t after_seq = 0) const;
  // The highest seq recorded so far (0 for none).
  int64_t LastSeq() const;
  std::vector<nlohmann::json> Requests(const std::string& endpoint) const;
  // "seq endpoint: problem" for every problem of every recorded request.
  std::vector<std::string> Problems() const;

  static std::string Script();

 private:
  void Start(const Options& options);

  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The update policy's answer asking for the service's newer installer, checked against
// `md5` ("{installer_md5}": the served file's own).
nlohmann::json NewerInstallerPolicy(const std::string& md5 = "{installer_md5}");

// An HTTP proxy on a loopback port that tunnels CONNECT requests (backend.py proxy), each
// host name of `map` going to its address, and records each tunnel.
class ProxyPeer {
 public:
  ProxyPeer(std::string dir, const std::vector<std::pair<std::string, std::string>>& map);
  ~ProxyPeer();
  ProxyPeer(const ProxyPeer&) = delete;
  ProxyPeer& operator=(const ProxyPeer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // {"connect": "host:port", "address": ..} per tunnel, in order.
  std::vector<nlohmann::json> Tunnels() const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace testing_support
