#include "src/base/text/md5.h"

#include <openssl/evp.h>

#include <vector>

#include "platform/core/file.h"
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
  // Only a plain file has a digest: a FIFO or a device is refused without blocking, as it
  // could otherwise feed the digest for ever.
  platform::File file;
  platform::File::Options options;
  options.regular_only = true;
  if (file.Open(path, platform::File::Mode::kRead, options) != 0) return "null";
  return Md5HexOfOpenFile(file);
}

std::string Md5HexOfOpenFile(platform::File& file) {
  Md5Context ctx;
  // Large reads: an archive of hundreds of MiB is checked at the digest's own speed.
  std::vector<char> chunk(1 << 20);
  for (uint64_t offset = 0;;) {
    size_t got = 0;
    if (file.ReadAt(offset, chunk.data(), chunk.size(), &got) != 0) return "null";
    if (got == 0) break;
    ctx.Update(std::string_view(chunk.data(), got));
    offset += got;
  }
  return Hex(ctx.Final());
}

}  // namespace base
