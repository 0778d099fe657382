/*
 * Runs helper programs for network tests and talks to them. BackendPeer starts the Python backend
 * script in serve mode, waits for the port it writes to a file, and then sends GET or POST calls
 * to its /_control/ endpoints over HTTPS with curl. Those calls set canned answers, faults and
 * throttles, reset it, and fetch its request log for the queries here. ProxyPeer runs the same
 * script in proxy mode and reads back the tunnels it records. Each peer is killed and reaped when
 * its object is destroyed.
 */
#include "tests/support/backend_peer.h"

#include <curl/curl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/core/machine.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"

namespace testing_support {

namespace {

// libcurl write callback: appends each chunk to the string passed as WRITEDATA, and returning the
// full byte count tells libcurl that everything was taken.
size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// A missing file yields an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts a peer program and waits for the port it writes to `port_file`; `*pid` is -1 and
// the result 0 when it did not come up.
int SpawnPeer(const std::vector<std::string>& args, const std::string& port_file, pid_t* pid) {
  ::unlink(port_file.c_str());
  // The port file was unlinked first so that a port left by an earlier run is never read.
  ChildOptions options;
  options.quiet_stdout = true;
  *pid = StartChild(args, options);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 20 ms for up to 60 seconds. If the child exits first, *pid becomes -1 and the loop
  // ends with 0.
  while (*pid > 0 && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(port_file);
    int port = 0;
    if (in >> port && port > 0) return port;
    int status;
    if (::waitpid(*pid, &status, WNOHANG) == *pid) *pid = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// Does nothing for a peer that never started or has already exited. Otherwise SIGKILL, then
// waitpid reaps the child so it leaves no zombie.
void StopPeer(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
}

}  // namespace

std::string BackendPeer::Script() { return SourceDir() + "/peers/backend/backend.py"; }

BackendPeer::BackendPeer(std::string dir) : dir_(std::move(dir)) { Start(Options{}); }

BackendPeer::BackendPeer(std::string dir, const Options& options) : dir_(std::move(dir)) { Start(options); }

void BackendPeer::Start(const Options& options) {
  ::mkdir(dir_.c_str(), 0700);
  const std::string port_file = dir_ + "/port.ready";
  // The optional arguments below are added only when set, and --host-name once per name.
  std::vector<std::string> args = {"/usr/bin/python3", Script(), "serve", "--dir", dir_, "--port-file", port_file};
  if (!options.archives.empty()) args.insert(args.end(), {"--archives", options.archives});
  if (!options.installer.empty()) args.insert(args.end(), {"--installer", options.installer});
  if (!options.answers.empty()) args.insert(args.end(), {"--answers", options.answers});
  for (const auto& h : options.host_names) args.insert(args.end(), {"--host-name", h});
  if (options.foreign_cert) args.push_back("--foreign-cert");
  // port_ is 0 and pid_ is -1 when the peer did not come up.
  port_ = SpawnPeer(std::move(args), port_file, &pid_);
}

BackendPeer::~BackendPeer() { StopPeer(pid_); }

nlohmann::json BackendPeer::settings() const {
  // Parsing without exceptions gives a discarded value for a missing or broken file, which the
  // callers turn away through is_object().
  return nlohmann::json::parse(ReadText(dir_ + "/settings.json"), nullptr, false);
}

void BackendPeer::Configure() const {
  auto s = settings();
  if (!s.is_object()) return;
  // Value by value, so the machine's other settings of the same groups stay.
  auto flat = s.flatten();
  // flatten() gives JSON-pointer keys, such as "/backend/test_url", each paired with a leaf value.
  for (auto it = flat.begin(); it != flat.end(); ++it) platform::SetSetting(it.key(), it.value());
}

std::string BackendPeer::production_url() const {
  auto s = settings();
  return s.is_object() ? s["backend"]["production_url"].get<std::string>() : std::string();
}

std::string BackendPeer::test_url() const {
  auto s = settings();
  return s.is_object() ? s["backend"]["test_url"].get<std::string>() : std::string();
}

// The peer listens on loopback over HTTPS at the port it reported.
std::string BackendPeer::files_base() const { return "https://127.0.0.1:" + std::to_string(port_); }

nlohmann::json BackendPeer::Control(const std::string& call, const nlohmann::json& body) const {
  // "requests" and "info" go out as GET; every other call POSTs the body as JSON.
  const bool get = call == "requests" || call == "info";
  std::string url = files_base() + "/_control/" + call;
  std::string payload = body.dump();
  std::string answer;
  CURL* c = curl_easy_init();
  if (!c) return nullptr;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The peer's certificate is checked against its own CA file.
  curl_easy_setopt(c, CURLOPT_CAINFO, ca_file().c_str());
  // NOSIGNAL keeps libcurl from using signals for timeouts, which matters when tests run it off
  // the main thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L);
  // An empty proxy string stops libcurl from taking a proxy from the environment, so control calls
  // go straight to the peer.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (!get) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  // A failed transfer gives JSON null, and an unparsable answer gives a discarded value; neither
  // is an object, so callers read them as no data.
  if (rc != CURLE_OK) return nullptr;
  return nlohmann::json::parse(answer, nullptr, false);
}

// The setters below ignore the peer's reply.
void BackendPeer::SetFault(const nlohmann::json& fault) const { Control("fault", fault); }

void BackendPeer::SetAnswer(const std::string& endpoint, const nlohmann::json& answer) const {
  Control("answer", {{"endpoint", endpoint}, {"answer", answer}});
}

void BackendPeer::SetRawAnswer(const std::string& endpoint, const std::string& text, int status) const {
  Control("answer", {{"endpoint", endpoint}, {"raw", text}, {"status", status}});
}

void BackendPeer::Throttle(const std::string& endpoint, int64_t bytes_per_second) const {
  Control("throttle", {{"endpoint", endpoint}, {"rate", bytes_per_second}});
}

void BackendPeer::Reset() const { Control("reset"); }

// Sums body_bytes over requests to `path` whose seq is above after_seq. Take LastSeq() before an
// action, then pass it here to count only that action's uploads.
int64_t BackendPeer::BodyBytes(const std::string& path, int64_t after_seq) const {
  int64_t sum = 0;
  for (auto& r : Requests())
    if (r.value("path", "") == path && r.value("seq", int64_t{0}) > after_seq) sum += r.value("body_bytes", int64_t{0});
  return sum;
}

// 0 when the log is empty or cannot be read.
int64_t BackendPeer::LastSeq() const {
  int64_t last = 0;
  for (auto& r : Requests()) last = std::max(last, r.value("seq", int64_t{0}));
  return last;
}

// Empty when the control call fails or the reply has no "requests" array.
std::vector<nlohmann::json> BackendPeer::Requests() const {
  auto all = Control("requests");
  std::vector<nlohmann::json> out;
  if (all.is_object() && all["requests"].is_array())
    for (auto& r : all["requests"]) out.push_back(r);
  return out;
}

std::vector<nlohmann::json> BackendPeer::Requests(const std::string& endpoint) const {
  std::vector<nlohmann::json> out;
  for (auto& r : Requests())
    if (r.value("endpoint", nlohmann::json()) == endpoint) out.push_back(r);
  return out;
}

std::vector<std::string> BackendPeer::Problems() const {
  // Each line reads as the seq, the endpoint as JSON, then the problem text, for example 3
  // "config": followed by the text.
  std::vector<std::string> out;
  for (auto& r : Requests())
    for (auto& p : r["problems"])
      out.push_back(std::to_string(r.value("seq", 0)) + " " + r.value("endpoint", nlohmann::json()).dump() + ": " +
                    p.get<std::string>());
  return out;
}

// The same script in proxy mode: each --map sends a host to an address, and every tunnel is
// appended as one JSON line to tunnels.jsonl.
ProxyPeer::ProxyPeer(std::string dir, const std::vector<std::pair<std::string, std::string>>& map)
    : dir_(std::move(dir)) {
  ::mkdir(dir_.c_str(), 0700);
  std::vector<std::string> args = {"/usr/bin/python3", BackendPeer::Script(), "proxy", "--record",
                                   dir_ + "/tunnels.jsonl", "--port-file", dir_ + "/proxy.port"};
  for (const auto& [host, address] : map) args.insert(args.end(), {"--map", host + "=" + address});
  port_ = SpawnPeer(std::move(args), dir_ + "/proxy.port", &pid_);
}

ProxyPeer::~ProxyPeer() { StopPeer(pid_); }

std::vector<nlohmann::json> ProxyPeer::Tunnels() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_ + "/tunnels.jsonl");
  std::string line;
  // Lines that do not parse, such as one still being written, are skipped.
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

// A success answer saying a newer installer exists with the given md5; "{installer_url}" is passed
// on as literal text.
nlohmann::json NewerInstallerPolicy(const std::string& md5) {
  return {{"msg", "SUCCESS"},
          {"data",
           {{"need_update", 1}, {"policy_id", 1}, {"supply_id", 1}, {"download_url", "{installer_url}"}, {"md5", md5}}}};
}

}  // namespace testing_support
