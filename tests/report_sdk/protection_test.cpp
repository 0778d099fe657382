// Body protection: the program's own AES-128, MD5 and base64 against OpenSSL, padding,
// gzip, the request key and its RSA wrap, and refusing a request too large to frame.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "report_sdk/src/report/protect/gzip.h"
#include "report_sdk/src/report/protect/protection.h"
#include "report_sdk/src/report/protect/session_key.h"
#include "report_sdk/src/report/utils/crypto/aes128.h"
#include "report_sdk/src/report/utils/crypto/base64.h"
#include "report_sdk/src/report/utils/crypto/md5.h"
#include "report_sdk/src/report/utils/log/log.h"
#include "tests/report_sdk/hex.h"
#include "tests/support/machine_fixture.h"

namespace {

using namespace Tolvex;
using report_test::Hex;
using report_test::Unhex;

// Reference AES-128-CBC with padding turned off, so data must be a whole number of 16-byte blocks.
// The output gets 16 spare bytes for the final call and is then cut to the n + m bytes actually
// written.
std::string OpensslAesCbc(const std::string& key, const std::string& iv, const std::string& data, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                    reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0);
  // With padding off, decrypting a protected body leaves its pad bytes in place, which the padding
  // test reads back; encrypting adds no block the program's own CBC would not add.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::string out(data.size() + 16, '\0');
  int n = 0, m = 0;
  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// Each byte is the low 8 bits of one 32-bit draw, so a fixed seed gives the same bytes on every
// run and a failing case can be reproduced.
std::string Random(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(ReportCrypto, AesBlockMatchesTheStandardsVector) {
  std::string key = Unhex("000102030405060708090a0b0c0d0e0f");
  std::string block = Unhex("00112233445566778899aabbccddeeff");
  crypto::AesRoundKeys rk;
  // The key is expanded once and the same round keys serve both directions; the block is encrypted
  // and then decrypted in place, so the second check proves the round trip.
  crypto::AesExpandKey(reinterpret_cast<const uint8_t*>(key.data()), &rk);
  auto* b = reinterpret_cast<uint8_t*>(block.data());
  crypto::AesEncryptBlock(rk, b);
  EXPECT_EQ(Hex(block), Hex(Unhex("69c4e0d86a7b0430d8cdb78070b4c55a")));
  crypto::AesDecryptBlock(rk, b);
  EXPECT_EQ(Hex(block), Hex(Unhex("00112233445566778899aabbccddeeff")));
}

TEST(ReportCrypto, AesCbcEqualsOpenssl) {
  std::mt19937 rng(1234);
  // Five lengths of 1 to 256 blocks with 8 random key, IV and data sets each give 40 comparisons.
  // The program's CBC works in place on `mine`, and decrypting the result must give back the
  // original data.
  for (size_t blocks : {1, 2, 3, 17, 256}) {
    for (int round = 0; round < 8; ++round) {
      std::string key = Random(rng, 16), iv = Random(rng, 16), data = Random(rng, blocks * 16);
      std::string mine = data;
      crypto::AesCbcEncrypt(reinterpret_cast<const uint8_t*>(key.data()), reinterpret_cast<const uint8_t*>(iv.data()),
                            reinterpret_cast<uint8_t*>(mine.data()), mine.size());
      ASSERT_EQ(mine, OpensslAesCbc(key, iv, data, true)) << blocks;
      crypto::AesCbcDecrypt(reinterpret_cast<const uint8_t*>(key.data()), reinterpret_cast<const uint8_t*>(iv.data()),
                            reinterpret_cast<uint8_t*>(mine.data()), mine.size());
      ASSERT_EQ(mine, data);
    }
  }
}

TEST(ReportCrypto, ProtectedBodyDecryptsWithOpensslUnderKeyAsIv) {
  ByteBuf plain;
  plain.Assign("hello, report service", 21);
  auto body = CompressAndEncrypt(plain, "0123456789ABCDEF");
  ASSERT_TRUE(body);
  // The key text is passed as both key and IV, so this succeeding shows the body is encrypted with
  // the key reused as IV, over a gzip stream.
  std::string dec = OpensslAesCbc("0123456789ABCDEF", "0123456789ABCDEF", body->str(), false);
  ByteBuf z, out;
  z.Assign(dec.data(), static_cast<uint32_t>(dec.size()));
  ASSERT_TRUE(GzipDecompress(z, &out));
  EXPECT_EQ(out.str(), "hello, report service");
}

TEST(ReportCrypto, Md5AndBase64) {
  struct Case {
    std::string in, md5;
  };
  const Case cases[] = {{"", "d41d8cd98f00b204e9800998ecf8427e"},
                        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
                        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
                        {std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"}};
  for (const auto& c : cases) EXPECT_EQ(crypto::Md5Hex(c.in.data(), c.in.size()), c.md5);
  std::mt19937 rng(7);
  // These lengths sit around MD5's 64-byte block: up to 55 bytes the length field still fits in
  // the last block, while 56 to 63 force an extra block. 64, 65, 127 and 128 cover full and
  // just-over blocks.
  for (size_t n : {55, 56, 63, 64, 65, 127, 128, 1000}) {
    std::string d = Random(rng, n);
    unsigned char ref[16];
    unsigned int len = 0;
    EVP_Digest(d.data(), d.size(), ref, &len, EVP_md5(), nullptr);
    auto mine = crypto::Md5Digest(d.data(), d.size());
    EXPECT_EQ(0, memcmp(mine.data(), ref, 16)) << n;
  }
  const std::pair<std::string, std::string> b64[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& [in, out] : b64) {
    EXPECT_EQ(crypto::Base64Encode(in.data(), in.size()), out);
    // value_or("?") turns a failed decode into a visible mismatch instead of dereferencing an
    // empty optional.
    EXPECT_EQ(crypto::Base64Decode(out).value_or("?"), in);
  }
  // Three characters are not a whole base64 quartet, and "=" before a data character is refused,
  // so both decodes give no value.
  EXPECT_FALSE(crypto::Base64Decode("Zm9"));
  EXPECT_FALSE(crypto::Base64Decode("Z=9v"));
}

// Finds an input whose gzip stream is exactly `target` bytes long.
std::string InputCompressingTo(uint32_t target) {
  // Tries lengths 0 to 399 with four random lowercase strings each and returns the first one whose
  // gzip output is exactly `target` bytes. The fixed seed 99 makes the search, and so each test
  // case, the same on every run.
  std::mt19937 rng(99);
  for (int n = 0; n < 400; ++n) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      std::string s;
      for (int i = 0; i < n; ++i) s += static_cast<char>('a' + rng() % 26);
      ByteBuf in, z;
      in.Assign(s.data(), static_cast<uint32_t>(s.size()));
      if (GzipCompress(in, &z) && z.length() == target) return s;
    }
  }
  return {};
}

TEST(ReportProtection, PaddingFillsToTheNextBlockAlwaysAddingOne) {
  struct Case {
    uint32_t compressed, padded;
    uint8_t pad;
  };
  // Each pad is the bytes up to the next multiple of 16, and a full block when already aligned: 43
  // gets 5 to reach 48, 33 gets 15, 47 gets 1, and 48 gets 16 to reach 64.
  const Case cases[] = {{43, 48, 5}, {48, 64, 16}, {33, 48, 15}, {47, 48, 1}};
  for (const auto& c : cases) {
    std::string s = InputCompressingTo(c.compressed);
    ASSERT_FALSE(s.empty()) << c.compressed;
    ByteBuf in;
    in.Assign(s.data(), static_cast<uint32_t>(s.size()));
    auto body = CompressAndEncrypt(in, "FEDCBA9876543210");
    ASSERT_TRUE(body);
    EXPECT_EQ(body->length(), c.padded);
    std::string dec = OpensslAesCbc("FEDCBA9876543210", "FEDCBA9876543210", body->str(), false);
    // Every pad byte holds the pad length, so 43 compressed bytes are followed by five bytes of
    // value 5.
    EXPECT_EQ(Hex(dec.substr(c.compressed)), Hex(std::string(c.pad, static_cast<char>(c.pad))));
    auto back = DecryptAndDecompress(body->view(), "FEDCBA9876543210");
    ASSERT_TRUE(back);  // the padding after the gzip stream is ignored
    EXPECT_EQ(back->str(), s);
  }
}

TEST(ReportProtection, UnusableReplyBodiesGiveNull) {
  EXPECT_FALSE(DecryptAndDecompress("", "FEDCBA9876543210"));
  // 17 bytes is not a whole number of AES blocks, and 32 bytes of 'x' are aligned but do not
  // decrypt to a gzip stream, so both give no value.
  EXPECT_FALSE(DecryptAndDecompress(std::string(17, 'x'), "FEDCBA9876543210"));
  EXPECT_FALSE(DecryptAndDecompress(std::string(32, 'x'), "FEDCBA9876543210"));
  // A gzip stream cut short yields what it had, and a later parse fails cleanly.
  ByteBuf in, z, out;
  in.Assign("abcdefabcdefabcdef", 18);
  GzipCompress(in, &z);
  ByteBuf cut;
  // Dropping the last 6 bytes cuts into gzip's 8-byte trailer, and GzipDecompress still reports
  // success.
  cut.Assign(z.data(), z.length() - 6);
  EXPECT_TRUE(GzipDecompress(cut, &out));
}

// A reply body decompresses up to its bound; one byte more makes it a reply that cannot be
// decompressed, as a bomb of any size is: the inflation stops at the bound.
TEST(ReportProtection, AReplyBodyDecompressesUpToItsBoundAndOneBytePastItGivesNull) {
  // The two sizes straddle the bound. Zero bytes compress to a tiny body that inflates to the full
  // size, so the limit is checked on the output rather than the input, both through
  // DecryptAndDecompress and through GzipDecompress directly.
  for (uint32_t size : {kMaxDecompressedBytes, kMaxDecompressedBytes + 1}) {
    SCOPED_TRACE(size);
    const std::string plain(size, '\0');
    ByteBuf in;
    ASSERT_EQ(in.Assign(plain.data(), size), kCodecOk);
    auto body = CompressAndEncrypt(in, "FEDCBA9876543210");
    ASSERT_TRUE(body);
    auto back = DecryptAndDecompress(body->view(), "FEDCBA9876543210");
    EXPECT_EQ(static_cast<bool>(back), size <= kMaxDecompressedBytes);
    if (back) {
      EXPECT_EQ(back->length(), size);
    }
    ByteBuf z, out;
    ASSERT_TRUE(GzipCompress(in, &z));
    EXPECT_EQ(GzipDecompress(z, &out), size <= kMaxDecompressedBytes);
    // Even when decompression fails, the output buffer never grows past the bound.
    EXPECT_LE(out.length(), kMaxDecompressedBytes);
  }
}

class ReportKeyTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    // A fresh 1024-bit pair per test: its public half goes into settings as PEM and the private
    // half unwraps what the program produced. The session key is reset on both sides, because it
    // is made only once per process.
    EVP_PKEY* k = EVP_RSA_gen(1024);
    ASSERT_TRUE(k);
    key_.reset(k);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, k);
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    public_pem_.assign(p, static_cast<size_t>(n));
    BIO_free(bio);
    Tolvex::testing::ResetReportSessionKey();
  }
  void TearDown() override { Tolvex::testing::ResetReportSessionKey(); }

  // Decodes the base64 text and decrypts it with the private key under PKCS#1 v1.5. 256 bytes is
  // more than a 1024-bit block of 128 needs. Any failure fails the test and returns an empty
  // string.
  std::string Unwrap(const std::string& wrapped) {
    auto raw = crypto::Base64Decode(wrapped);
    EXPECT_TRUE(raw);
    if (!raw) return {};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_.get(), nullptr);
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    std::string out(256, '\0');
    size_t len = out.size();
    int rc = EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                              reinterpret_cast<const unsigned char*>(raw->data()), raw->size());
    EVP_PKEY_CTX_free(ctx);
    EXPECT_GT(rc, 0);
    out.resize(rc > 0 ? len : 0);
    return out;
  }

  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
  std::string public_pem_;
};

TEST_F(ReportKeyTest, FreshKeyIsWrappedWithTheConfiguredPublicKey) {
  platform::SetSetting("/report/rsa_public_key_pem", public_pem_);
  const auto& slot = ReportSessionKey();
  std::string key(slot.key);
  // The key text is 16 uppercase hex characters, and it differs from the default key, so it came
  // from the random source. A 128-byte RSA block in base64 is ceil(128 / 3) * 4 = 43 * 4 = 172
  // characters.
  ASSERT_EQ(key.size(), 16u);
  EXPECT_EQ(key.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(key, ReportKeyMaterialFromSettings().default_key_text);
  ASSERT_EQ(std::string(slot.wrapped).size(), 172u);
  EXPECT_EQ(Unwrap(slot.wrapped), key);
  EXPECT_EQ(&ReportSessionKey(), &slot);  // made once per process
}

TEST_F(ReportKeyTest, SingleLinePemOf268CharactersIsAccepted) {
  // The stored form: one line of 216 base64 characters, no final line end.
  std::string body;
  std::istringstream in(public_pem_);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("-----", 0) != 0) body += line;
  // Header of 26 characters plus a newline is 27, the body 216, another newline 1, the footer 24:
  // 27 + 216 + 1 + 24 = 268. The text has no final newline.
  std::string pem = "-----BEGIN PUBLIC KEY-----\n" + body + "\n-----END PUBLIC KEY-----";
  EXPECT_EQ(pem.size(), 268u);
  std::string wrapped = RsaWrapBase64("0123456789ABCDEF", pem);
  ASSERT_EQ(wrapped.size(), 172u);
  EXPECT_EQ(Unwrap(wrapped), "0123456789ABCDEF");
  EXPECT_EQ(RsaWrapBase64("0123456789ABCDEF", "not a key"), "");
}

TEST_F(ReportKeyTest, CompiledInKeyMaterialHasItsStoredForm) {
  // No settings: the compiled-in public key must be readable and wrap a key into 172
  // characters, or every process would silently fall back to the default pair.
  const ReportKeyMaterial m = ReportKeyMaterialFromSettings();
  ASSERT_EQ(m.public_key_pem.size(), 268u);
  EXPECT_EQ(m.public_key_pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  // The body's line end sits at 27 + 216 = 243, and the footer starts at 244 and runs 24
  // characters to the end at 268.
  EXPECT_EQ(m.public_key_pem.find('\n', 27), 27u + 216u);
  EXPECT_EQ(m.public_key_pem.substr(244), "-----END PUBLIC KEY-----");
  EXPECT_EQ(RsaWrapBase64("0123456789ABCDEF", m.public_key_pem).size(), 172u);
  ASSERT_EQ(m.default_key_text.size(), 16u);
  EXPECT_EQ(m.default_key_text.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  ASSERT_EQ(m.default_wrapped_key.size(), 172u);
  auto raw = crypto::Base64Decode(m.default_wrapped_key);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 128u);
  // Making the random source fail sends the session key down the fallback path, so the compiled-in
  // default pair is what the process uses.
  platform::SetFact("/crypto/gen_random_fails", true);
  EXPECT_STREQ(ReportSessionKey().key, m.default_key_text.c_str());
  EXPECT_EQ(std::string(ReportSessionKey().wrapped), m.default_wrapped_key);
}

TEST_F(ReportKeyTest, WithoutTheRandomSourceTheDefaultPairIsUsed) {
  for (const char* fact : {"/crypto/acquire_context_fails", "/crypto/gen_random_fails",
                           "/crypto/release_context_fails", ""}) {
    SCOPED_TRACE(fact);
    // The session key is reset on each pass, since it is made once per process. Three passes make
    // one random-source step fail; the last keeps the source working but gives an unreadable PEM,
    // so the wrap fails. Each must fall back to the default pair from settings.
    Tolvex::testing::ResetReportSessionKey();
    platform::SetSetting("/report/default_key_text", "00112233AABBCCDD");
    platform::SetSetting("/report/default_wrapped_key", std::string(172, 'Q'));
    if (*fact) {
      platform::SetFact(fact, true);
      platform::SetSetting("/report/rsa_public_key_pem", public_pem_);
    } else {
      platform::SetSetting("/report/rsa_public_key_pem", "unreadable");  // the wrap fails
    }
    const auto& slot = ReportSessionKey();
    EXPECT_STREQ(slot.key, "00112233AABBCCDD");
    EXPECT_EQ(std::string(slot.wrapped), std::string(172, 'Q'));
    // The fact is cleared again so that the next pass fails only at its own step.
    if (*fact) platform::SetFact(fact, false);
  }
}

TEST_F(ReportKeyTest, EveryRequestOfAProcessCarriesTheSameWrappedKey) {
  platform::SetSetting("/report/rsa_public_key_pem", public_pem_);
  std::string a, b;
  ASSERT_TRUE(BuildReportRequest("K", "one", {{"x", "1"}}, &a));
  ASSERT_TRUE(BuildReportRequest("K", "two", {{"y", "2"}}, &b));
  const std::string wrapped = ReportSessionKey().wrapped;
  EXPECT_NE(a.find(wrapped), std::string::npos);
  EXPECT_NE(b.find(wrapped), std::string::npos);
  // An empty event code is refused.
  EXPECT_FALSE(BuildReportRequest("K", "", {}, &a));
}

TEST_F(ReportKeyTest, RequestTooLargeToFrameIsRefusedWithALogLine) {
  std::string log = "C:\\report_log\\tolvex_report.log";
  platform::CreateDirectories("C:\\report_log");
  Tolvex::testing::ResetLogger(log);
  // Random values do not compress, so the body outgrows one frame.
  std::mt19937 rng(3);
  ParamMap params;
  // 40 values of 2000 characters drawn from 90 printable symbols make about 80000 bytes, too much
  // for the 65535-byte frame even after gzip. A refused build leaves `out` untouched. Erasing p0
  // to p29 leaves 10 values, about 20000 characters, which fit.
  for (int i = 0; i < 40; ++i) {
    std::string v;
    for (int j = 0; j < 2000; ++j) v += static_cast<char>('!' + rng() % 90);
    params["p" + std::to_string(i)] = v;
  }
  std::string out = "unchanged";
  EXPECT_FALSE(BuildReportRequest("K", "huge_event", params, &out));
  EXPECT_EQ(out, "unchanged");
  params.erase("p0");
  for (int i = 1; i < 30; ++i) params.erase("p" + std::to_string(i));
  EXPECT_TRUE(BuildReportRequest("K", "fits", params, &out));
  EXPECT_LE(out.size(), 65535u);
  Tolvex::testing::ResetLogger("");  // writes " End..." and closes
  std::string text;
  platform::ReadFileBytes(log, text);
  EXPECT_NE(text.find("[Error][protection.cpp:BuildReportRequest@:"), std::string::npos) << text;
  EXPECT_NE(text.find("request too large to frame, event_code: huge_event, payload: "), std::string::npos) << text;
}

// A whole reply frame as the service sends it, protected under this process's key.
std::string ReplyFrame(std::optional<int> result, bool attributes_hold_map = true) {
  // Built from the inside out. The result goes into a tagged ResponsePackage, which is stored as
  // "detail" in the attribute map; it is left out when result is nullopt, and the whole map is
  // dropped when attributes_hold_map is false. The envelope is then compressed, encrypted and
  // wrapped in the outer package.
  common::ResponsePackage resp;
  resp.result = result.value_or(0);
  TaggedStream detail;
  detail.WriteStruct(resp, 0);
  ReplyAttributes attrs;
  if (result) attrs.map.Append("detail", detail.Output());
  TaggedStream attr_bytes;
  if (attributes_hold_map) attrs.WriteTo(attr_bytes);
  ReplyEnvelope env;
  env.attributes.Assign(attr_bytes.OutputData(), attr_bytes.OutputLength());
  ByteBuf plain;
  env.Encode(&plain);
  auto body = CompressAndEncrypt(plain);
  common::SocketResponsePackage outer;
  outer.body.Assign(body->data(), body->length());
  TaggedStream s;
  outer.WriteTo(s);
  // The two-byte big-endian length counts the payload plus 4, meaning the prefix itself and the
  // trailing "\r\n". A 100-byte payload gives total 104, sent as 0x00 0x68.
  uint32_t total = s.OutputLength() + 4;
  std::string frame = {static_cast<char>(total >> 8), static_cast<char>(total & 0xFF)};
  return frame + std::string(s.Output()) + "\r\n";
}

TEST_F(ReportKeyTest, RepliesAreJudgedAsTheLifecycleExpects) {
  std::string accepted = ReplyFrame(0);
  struct Case {
    const char* name;
    std::string reply;
    ReplyVerdict verdict;
  };
  // Results 0, 1 and 5 are all accepted, while -1 is refused. A missing detail or map, too few
  // bytes, junk, or a frame cut by 9 bytes (the "\r\n" and 7 before it) still counts as success,
  // marked as a parse failure. An empty reply has a verdict of its own.
  const Case cases[] = {
      {"result 0", accepted, ReplyVerdict::kAccepted},
      {"result 1", ReplyFrame(1), ReplyVerdict::kAccepted},
      {"result 5", ReplyFrame(5), ReplyVerdict::kAccepted},
      {"result -1", ReplyFrame(-1), ReplyVerdict::kRefused},
      {"no detail", ReplyFrame(std::nullopt), ReplyVerdict::kParseFailedAsSuccess},
      {"attributes without a map", ReplyFrame(0, false), ReplyVerdict::kParseFailedAsSuccess},
      {"empty", "", ReplyVerdict::kEmptyAsSuccess},
      {"1 byte", "\x01", ReplyVerdict::kParseFailedAsSuccess},
      {"3 bytes", "\x01\x02\x03", ReplyVerdict::kParseFailedAsSuccess},
      {"cut inside the body", accepted.substr(0, accepted.size() - 9), ReplyVerdict::kParseFailedAsSuccess},
      {"garbage", "garbage that is not a reply at all", ReplyVerdict::kParseFailedAsSuccess},
  };
  for (const auto& c : cases) EXPECT_EQ(JudgeReply(c.reply), c.verdict) << c.name;
}

}  // namespace
