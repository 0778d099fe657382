// The update policy and the newer installer's download against the real back-end service,
// and the resource path builder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/core/file.h"
#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "src/base/text/md5.h"
#include "src/global_config/global_config.h"
#include "src/product_env/product_env.h"
#include "src/tool/self_update/self_update.h"
#include "tests/backend_requests/backend_fixture.h"

namespace backend_test {
namespace {

class SelfUpdateTest : public BackendTest {
 protected:
  // Writes a generated installer to the host, records its MD5, restarts the peer so that it serves
  // that file, and forms the download URL under the peer's files base.
  void SetUp() override {
    BackendTest::SetUp();
    installer_ = HostFile("MorvaneInstaller-new.exe");
    // The literals are split so the E is not read as part of the hex escape. The count of 20 keeps
    // the first 20 of the 21 bytes and drops the trailing space.
    content_ = std::string("\x7f" "ELF newer installer ", 20);
    // Appends 50000 bytes cycling through 0 to 250, zeros included, for 50020 bytes in all, so the
    // download has to be binary-exact to match md5_.
    for (int i = 0; i < 50000; ++i) content_ += static_cast<char>(i % 251);
    WriteHostFile(installer_, content_);
    md5_ = base::Md5HexOfString(content_);
    testing_support::BackendPeer::Options options;
    options.installer = installer_;
    // The installer is a peer option, so the peer is restarted for it to be served.
    RestartPeer(options);
    url_ = peer_->files_base() + "/installer/MorvaneInstaller-new.exe";
  }

  // Builds temp subdir 0, then install_update, then the MD5 text as given, then
  // MorvaneInstaller.exe. Upper-case MD5 text therefore names a different folder than lower-case.
  std::string TargetOf(const std::string& md5) const {
    return platform::JoinPath(platform::JoinPath(platform::JoinPath(ProductEnv::Instance().GetTempSubdir(0), "install_update"), md5),
                              "MorvaneInstaller.exe");
  }

  std::string installer_, content_, md5_, url_;
};

// A complete granted policy; the cases below copy it and change one field.
const nlohmann::json kPolicyData = {{"need_update", 1}, {"policy_id", 7}, {"supply_id", 9},
                                    {"download_url", "https://x.test/i.exe"}, {"md5", "0123456789abcdef0123456789abcdef"}};

TEST_F(SelfUpdateTest, AGrantedPolicyIsReadAndTheRequestCarriesTheInstallersOwnFacts) {
  // install_source is expected to travel verbatim as the report_data string.
  GConfig::Instance().install_source = R"({"app_id":"com.example.game"})";
  GConfig::Instance().install_params.version = "1.2.3.4";
  peer_->SetAnswer("policy", {{"msg", "SUCCESS"}, {"data", kPolicyData}});
  auto policy = GetInstallerUpdateInfo();
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->need_update, 1);
  EXPECT_EQ(policy->policy_id, 7);
  EXPECT_EQ(policy->supply_id, 9);
  EXPECT_EQ(policy->download_url, "https://x.test/i.exe");
  EXPECT_EQ(policy->md5, "0123456789abcdef0123456789abcdef");
  auto requests = peer_->Requests("policy");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["body"]["report_data"], R"({"app_id":"com.example.game"})");
  EXPECT_EQ(requests[0]["body"]["version"], "1.2.3.4");
  EXPECT_EQ(requests[0]["body"]["enableNewPolicy"], true);
  // GConfig is a shared singleton, so the source is cleared for the tests that follow; the version
  // set above is not reset.
  GConfig::Instance().install_source.clear();
}

// granted says whether a policy is expected at all; need_update is compared only when it is.
struct PolicyCase {
  const char* name;
  nlohmann::json fault;
  nlohmann::json answer;
  bool granted;
  int32_t need_update;
};

// Expects msg to be exactly "SUCCESS" and md5 and a text download_url to be present. need_update
// true reads as 1, 1.7 as 1 and -1 as -1. Values that do not fit the field, such as 2^31 for
// need_update or 2^63 for policy_id, or the text "1", reject the whole policy.
TEST_F(SelfUpdateTest, OnlyAGrantedCompletePolicyIsTaken) {
  nlohmann::json no_md5 = kPolicyData;
  no_md5.erase("md5");
  nlohmann::json flag = kPolicyData;
  flag["need_update"] = true;
  nlohmann::json fraction = kPolicyData;
  fraction["need_update"] = 1.7;
  // A number with no 32-bit value would wrap: 4294967297 to 1 ("take over"), 2^32 to 0.
  const auto with = [](const char* key, const nlohmann::json& value) {
    // Copies the granted data, replaces one key and wraps the result in a SUCCESS answer.
    nlohmann::json data = kPolicyData;
    data[key] = value;
    return nlohmann::json{{"msg", "SUCCESS"}, {"data", data}};
  };
  nlohmann::json url_number = kPolicyData;
  url_number["download_url"] = 5;
  // The unchanged answer used by the fault rows, so that the fault alone decides the outcome.
  const nlohmann::json granted = {{"msg", "SUCCESS"}, {"data", kPolicyData}};
  // A fault limited to curl still succeeds, because WinHTTP is tried next. A fault on both
  // transports, an empty body on both or a non-JSON answer yields no policy.
  const PolicyCase cases[] = {
      {"lower-case msg", nullptr, {{"msg", "success"}, {"data", kPolicyData}}, false, 0},
      {"no msg", nullptr, {{"data", kPolicyData}}, false, 0},
      {"data without md5", nullptr, {{"msg", "SUCCESS"}, {"data", no_md5}}, false, 0},
      {"a download URL that is a number", nullptr, {{"msg", "SUCCESS"}, {"data", url_number}}, false, 0},
      {"need_update true counts as 1", nullptr, {{"msg", "SUCCESS"}, {"data", flag}}, true, 1},
      {"a fraction is cut", nullptr, {{"msg", "SUCCESS"}, {"data", fraction}}, true, 1},
      {"need_update -1 is not 0", nullptr, with("need_update", -1), true, -1},
      {"need_update 2^32 + 1", nullptr, with("need_update", 4294967297ull), false, 0},
      {"need_update 2^31", nullptr, with("need_update", 2147483648ull), false, 0},
      {"need_update 1e30", nullptr, with("need_update", 1e30), false, 0},
      {"need_update \"1\"", nullptr, with("need_update", "1"), false, 0},
      {"policy_id 2^63", nullptr, with("policy_id", 9223372036854775808ull), false, 0},
      {"supply_id -2^31 - 1", nullptr, with("supply_id", -2147483649ll), false, 0},
      {"not JSON", {{"kind", "not_json"}}, granted, false, 0},
      {"libcurl refused, WinHTTP answers", {{"kind", "status"}, {"status", 502}, {"transport", "curl"}}, granted, true, 1},
      {"both refused", {{"kind", "status"}, {"status", 502}}, granted, false, 0},
      {"an empty answer on both", {{"kind", "empty"}}, granted, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->Reset();
    SetFaultOn("policy", c.fault);
    peer_->SetAnswer("policy", c.answer);
    auto policy = GetInstallerUpdateInfo();
    // ASSERT ends the loop at the first row whose grant differs, so later rows are not run after a
    // mismatch.
    ASSERT_EQ(policy.has_value(), c.granted);
    if (policy) {
      EXPECT_EQ(policy->need_update, c.need_update);
    }
  }
}

TEST_F(SelfUpdateTest, TheNewerInstallerIsDownloadedOnceAndThenReused) {
  // The first call downloads into TargetOf(md5_) and returns that path together with a success
  // flag.
  auto [path, ok] = GetLatestInstaller(url_, md5_);
  ASSERT_TRUE(ok);
  EXPECT_EQ(path, TargetOf(md5_));
  std::string got;
  ASSERT_EQ(platform::ReadFileBytes(path, got), 0u);
  EXPECT_EQ(got, content_);
  EXPECT_EQ(peer_->Requests("installer").size(), 1u);

  auto again = GetLatestInstaller(url_, md5_);
  EXPECT_TRUE(again.second);
  // The second call succeeds without a new installer request, so the file already in the folder is
  // reused.
  EXPECT_EQ(peer_->Requests("installer").size(), 1u);

  // A copy already in the folder of the MD5 text as given (upper case) is reused too.
  const std::string upper = platform::ToUpperAscii(md5_);
  ASSERT_EQ(platform::CreateDirectories(platform::ParentPath(TargetOf(upper))), 0u);
  ASSERT_EQ(platform::WriteFileBytes(TargetOf(upper), content_), 0u);
  // This URL cannot be reached, so success shows that the planted upper-case copy was taken
  // without any fetch.
  auto reused = GetLatestInstaller("https://nowhere.invalid/x.exe", upper);
  EXPECT_TRUE(reused.second);
  EXPECT_EQ(reused.first, TargetOf(upper));
}

TEST_F(SelfUpdateTest, AWrongCopyIsReplacedAndTheFallbackFollowsRedirects) {
  ASSERT_EQ(platform::CreateDirectories(platform::ParentPath(TargetOf(md5_))), 0u);
  // A file that does not match the MD5 sits at the target and has to be replaced.
  ASSERT_EQ(platform::WriteFileBytes(TargetOf(md5_), "stale"), 0u);
  // libcurl takes no redirect for a file; WinHTTP follows it.
  peer_->SetFault({{"endpoint", "installer"}, {"kind", "redirect"}, {"status", 302}, {"count", 2}});
  auto [path, ok] = GetLatestInstaller(url_, md5_);
  ASSERT_TRUE(ok);
  std::string got;
  platform::ReadFileBytes(path, got);
  EXPECT_EQ(got, content_);
  auto requests = peer_->Requests("installer");
  // Three requests: curl's, which stops at the redirect, WinHTTP's first, also redirected, and
  // WinHTTP's follow-up with hop=1, which receives the file.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["transport"], "curl");
  EXPECT_EQ(requests[1]["transport"], "winhttp");
  EXPECT_EQ(requests[2]["query"], "hop=1");

  peer_->Reset();
  platform::WriteFileBytes(TargetOf(md5_), "stale");
  // A 404 limited to curl still ends with the stale copy replaced by way of WinHTTP.
  peer_->SetFault({{"endpoint", "installer"}, {"kind", "status"}, {"status", 404}, {"transport", "curl"}});
  EXPECT_TRUE(GetLatestInstaller(url_, md5_).second);
}

TEST_F(SelfUpdateTest, NothingUnverifiedIsEverHandedOn) {
  // An MD5 text that is no MD5 never names a folder and nothing is fetched.
  for (const char* md5 : {"../../../Windows/evil", "", "0123456789abcdef0123456789abcdeg",
                          "0123456789abcdef0123456789abcde"}) {
    SCOPED_TRACE(md5);
    auto [path, ok] = GetLatestInstaller(url_, md5);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(path.empty());
  }
  // Requests() with no endpoint is empty, so none of the four invalid MD5 texts caused any
  // request.
  EXPECT_TRUE(peer_->Requests().empty());

  // A download whose content is not the installer the policy names.
  const std::string other = "ffffffffffffffffffffffffffffffff";
  // The served content hashes to md5_ and not to this text, so verification fails and no file is
  // left in that folder.
  auto [path, ok] = GetLatestInstaller(url_, other);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(path.empty());
  EXPECT_FALSE(platform::PathExists(TargetOf(other)));

  // Both transports failing, with an error page or a piece of the installer: nothing of it
  // stays in the folder.
  for (const char* kind : {"status", "close_mid"}) {
    SCOPED_TRACE(kind);
    peer_->Reset();
    // "close_mid" cuts the body partway. Both transports are tried, giving two requests, and no
    // partial file stays at the target.
    peer_->SetFault({{"endpoint", "installer"}, {"kind", kind}, {"status", 500}});
    EXPECT_FALSE(GetLatestInstaller(url_, md5_).second);
    EXPECT_EQ(peer_->Requests("installer").size(), 2u);
    EXPECT_FALSE(platform::PathExists(TargetOf(md5_)));
  }
}

// The checked file is handed out open: this account's own file with no other name, in a
// folder only this account may write. Anything else standing at the name (a link to a file
// elsewhere, a second name of it) is not checked in place nor written through, but replaced
// by a fresh download; an installer marked as failed is not used again.
TEST_F(SelfUpdateTest, TheCheckedFileIsThisAccountsOwnAndIsHandedOutOpen) {
  platform::File opened;
  // The overload with a File out-parameter also hands back the verified installer, already open.
  auto [path, ok] = GetLatestInstaller(url_, md5_, &opened);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(opened.is_open());
  EXPECT_TRUE(opened.NamesFile(path));
  // Both hashes are lowered before comparing, so the case of the given MD5 text does not matter.
  EXPECT_EQ(platform::ToLowerAscii(base::Md5HexOfOpenFile(opened)), platform::ToLowerAscii(md5_));
  const std::string host = platform::HostPath(path);
  const std::string folder = platform::HostPath(platform::ParentPath(path));
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The MD5 folder and the install_update folder above it are both expected to be writable only by
  // this account (0700).
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(platform::HostPath(platform::ParentPath(platform::ParentPath(path))).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  opened.Close();

  const std::string elsewhere = HostFile("elsewhere.exe");
  struct Case {
    const char* label;
    std::function<void()> place;
  };
  const Case cases[] = {
      {"a link to a copy elsewhere",
       [&] {
         WriteHostFile(elsewhere, content_);
         // A symbolic link at the target points to a correct copy; it must be replaced even though
         // its content would pass the MD5 check.
         ASSERT_EQ(::symlink(elsewhere.c_str(), host.c_str()), 0);
       }},
      {"a second name of a copy elsewhere",
       [&] {
         WriteHostFile(elsewhere, content_);
         // A hard link at the target shares the outside file, whose link count becomes 2.
         ASSERT_EQ(::link(elsewhere.c_str(), host.c_str()), 0);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    ::unlink(host.c_str());
    ::unlink(elsewhere.c_str());
    k.place();
    const size_t downloads = peer_->Requests("installer").size();
    platform::File file;
    ASSERT_TRUE(GetLatestInstaller(url_, md5_, &file).second);
    // One more download shows that whatever stood at the name was not accepted.
    EXPECT_EQ(peer_->Requests("installer").size(), downloads + 1);
    EXPECT_TRUE(file.IsPrivateRegularFile());
    EXPECT_TRUE(file.NamesFile(path));
    // What stood there elsewhere is as it was.
    EXPECT_EQ(ReadHostFile(elsewhere), content_);
    struct stat other;
    ASSERT_EQ(::stat(elsewhere.c_str(), &other), 0);
    // A link count of 1 and unchanged content show the target name was unlinked and written fresh,
    // not written through to the outside file.
    EXPECT_EQ(other.st_nlink, 1u);
  }

  // Marked as failed: removed, and not fetched or used again.
  EXPECT_FALSE(InstallerFailedBefore(md5_));
  // Expected to delete the installer and record the MD5. Later calls for that MD5 then fail
  // without any request.
  MarkInstallerFailed(md5_);
  EXPECT_TRUE(InstallerFailedBefore(md5_));
  EXPECT_FALSE(platform::PathExists(path));
  const size_t downloads = peer_->Requests("installer").size();
  EXPECT_FALSE(GetLatestInstaller(url_, md5_).second);
  EXPECT_EQ(peer_->Requests("installer").size(), downloads);
  // Another MD5 (another installer) is not affected.
  EXPECT_FALSE(InstallerFailedBefore("0123456789abcdef0123456789abcdef"));
}

// Expects temp, installer_res, the app id when it is not empty, and the name to be joined and
// normalised, with an empty id dropping its segment and no folder being created.
TEST(InstallerResPathTest, JoinsTheTemporaryFolderTheResourceFolderAndTheName) {
  testing_support::ScopedMachineRoot machine;
  // Init gives the product name that GetTempSubdir builds on.
  ProductEnv::Instance().Init("Morvane");
  const std::string temp = ProductEnv::Instance().GetTempSubdir(0);
  EXPECT_EQ(BuildInstallerResPath("com.example.game", "logo.png"),
            platform::NormalizePath(temp + "\\installer_res\\com.example.game\\logo.png"));
  EXPECT_EQ(BuildInstallerResPath("", "logo.png"), platform::NormalizePath(temp + "\\installer_res\\logo.png"));
  EXPECT_FALSE(platform::PathExists(platform::JoinPath(temp, "installer_res")));
}

}  // namespace
}  // namespace backend_test
