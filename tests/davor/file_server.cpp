#include "tests/davor/file_server.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"

namespace davor_test {

namespace {

// libcurl write callback: appends each received chunk to the std::string given as
// CURLOPT_WRITEDATA. Returning size * count tells curl that the whole chunk was taken; any other
// value would make it abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

std::string FileServerScript() { return testing_support::SourceDir() + "/peers/file_server/file_server.py"; }

FileServer::FileServer(const std::string& root, const std::string& cert, const std::string& key) {
  tls_ = !cert.empty();
  // The name joins the process id and the object's address, so two servers in one process, or in
  // two test processes, never share a port file. Removing it first keeps a number left by an
  // earlier run from being read as this server's port.
  std::string port_file = root + "/../server-" + std::to_string(::getpid()) + "-" +
                          std::to_string(reinterpret_cast<uintptr_t>(this)) + ".port";
  ::unlink(port_file.c_str());
  std::string script = FileServerScript();
  std::vector<std::string> argv = {"/usr/bin/python3", script, "--root", root, "--port-file", port_file};
  if (tls_) argv.insert(argv.end(), {"--cert", cert, "--key", key});
  testing_support::ChildOptions options;
  options.quiet_stdout = true;
  pid_ = testing_support::StartChild(argv, options);
  // Polls every 20 ms for up to 30 s. If the child exits before writing a port, waitpid reaps it
  // and pid_ becomes -1, so the destructor will not signal a reused pid. port_ then stays 0 and
  // ok() is false.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(port_file);
    int port = 0;
    if (in >> port && port > 0) {
      port_ = port;
      break;
    }
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::unlink(port_file.c_str());
}

// SIGKILL ends the server at once; the blocking waitpid reaps it so no zombie is left behind.
FileServer::~FileServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

std::string FileServer::url(const std::string& name) const {
  // Under TLS the host is "localhost", a name the certificate from MakeTestPki covers.
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + "/" + name;
}

nlohmann::json FileServer::control(const std::string& query) const {
  // With TLS the query is not sent at all and the result is a null JSON value.
  if (tls_) return nullptr;
  auto body = HttpGet("http://127.0.0.1:" + std::to_string(port_) + "/_control?" + query);
  // Parsing without exceptions turns an empty or broken body into a discarded value, which is not
  // an object, so callers test is_object().
  return nlohmann::json::parse(body, nullptr, false);
}

nlohmann::json FileServer::stats() const {
  auto body = HttpGet("http://127.0.0.1:" + std::to_string(port_) + "/_stats");
  return nlohmann::json::parse(body, nullptr, false);
}

int FileServer::countRequests(const std::string& method) const {
  auto s = stats();
  int n = 0;
  // A failed stats request gives a non-object, and the count is then 0.
  if (s.is_object())
    for (const auto& r : s["requests"])
      if (r["method"] == method) ++n;
  return n;
}

int FileServer::countArrived(const std::string& method) const {
  auto s = stats();
  if (!s.is_object() || !s["arrived"].is_object() || !s["arrived"].contains(method)) return 0;
  return s["arrived"][method].get<int>();
}

std::string HttpGet(const std::string& url, long* status) {
  std::string body;
  CURL* c = curl_easy_init();
  // If no handle can be made, the body is empty and *status is left untouched.
  if (!c) return body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 20000L);
  // NOSIGNAL keeps libcurl from using signals for its 20 s timeout. The result of
  // curl_easy_perform is not checked, so on failure the body holds whatever arrived, possibly
  // nothing.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_perform(c);
  if (status) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
  curl_easy_cleanup(c);
  return body;
}

bool WriteRandomFile(const std::string& host_path, int64_t size, uint32_t seed) {
  std::ofstream out(host_path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  // The same seed always gives the same bytes. Each pass refills 8192 words (64 KiB) and writes
  // min(left, 65536) bytes, so size 100000 writes 65536 and then 34464. A size of zero or less
  // yields an empty file.
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> block(8192);
  int64_t left = size;
  while (left > 0) {
    for (auto& w : block) w = rng();
    int64_t n = std::min<int64_t>(left, static_cast<int64_t>(block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= n;
  }
  return static_cast<bool>(out);
}

std::string ReadHostFile(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened gives an empty string, the same as an empty file.
  ss << in.rdbuf();
  return ss.str();
}

std::string Md5HexOfHostFile(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  // Reads in 1 MiB chunks. The last, short read sets eof, but gcount still reports its bytes, so
  // the tail is hashed. MD5 gives len 16, that is 32 lowercase hex digits, high nibble first: byte
  // 0xA5 becomes "a5".
  if (!in) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char md[16];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

bool HostFileExists(const std::string& host_path) { return ::access(host_path.c_str(), F_OK) == 0; }

bool MakeTestPki(const std::string& dir) {
  std::string script =
      "set -e; cd '" + dir + "'; "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=DavorTestCA "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null; "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null; "
      "printf 'subjectAltName=DNS:localhost,DNS:" + std::string(kOverriddenHost) + ",IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf; "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile ext.cnf 2>/dev/null";
  // std::system returns 0 only when the shell exited with 0, so any failed openssl step makes this
  // false.
  return std::system(script.c_str()) == 0;
}

}  // namespace davor_test
