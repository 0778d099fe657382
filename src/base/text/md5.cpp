#include "src/base/text/md5.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/core/paths.h"
#include "src/base/text/text.h"

namespace base {

struct Md5Context::Impl {
  EVP_MD_CTX* ctx = nullptr;
  bool started = false;
};

Md5Context::Md5Context() : impl_(std::make_unique<Impl>()) { impl_->ctx = EVP_MD_CTX_new(); }

Md5Context::~Md5Context() { EVP_MD_CTX_free(impl_->ctx); }

void Md5Context::Update(std::string_view bytes) {
  if (!impl_->ctx) return;
  if (!impl_->started) {
    EVP_DigestInit_ex(impl_->ctx, EVP_md5(), nullptr);
    impl_->started = true;
  }
  EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

std::array<uint8_t, 16> Md5Context::Final() {
  std::array<uint8_t, 16> digest{};
  if (!impl_->ctx) return digest;
  if (!impl_->started) EVP_DigestInit_ex(impl_->ctx, EVP_md5(), nullptr);
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, digest.data(), &len);
  EVP_MD_CTX_reset(impl_->ctx);
  impl_->started = false;
  return digest;
}

namespace {

std::string Hex(const std::array<uint8_t, 16>& d) {
  return BytesToHex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace

std::string Md5HexOfString(std::string_view bytes) {
  Md5Context ctx;
  ctx.Update(bytes);
  return Hex(ctx.Final());
}

std::string Md5HexOfFile(const std::string& path) {
  const std::string host = platform::HostPath(path);
  // Only a plain file has a digest. O_NONBLOCK keeps a FIFO at the path from blocking the
  // open; a FIFO or a device is then refused, as it could otherwise feed the digest for ever.
  const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return "null";
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "null";
  }
  Md5Context ctx;
  std::vector<char> chunk(65536);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    ctx.Update(std::string_view(chunk.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return ok ? Hex(ctx.Final()) : "null";
}

}  // namespace base
