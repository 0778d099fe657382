/*
 * Tests of ProductEnv, which after one Init with a product name and a module path answers registry
 * keys, install, data and temp folders, versions and single values. The tests run against the
 * simulated machine of MachineTest, where registry hives, files and facts such as elevation are
 * set per test. Each fixture test calls Init through the helper, seeds registry values or files,
 * and checks the getters. Free helpers such as NormalizePath, GetInstanceRoot, InstanceDigest and
 * ReadFirstLine are checked with tables. In these tests a dist_nb.dll beside the module makes the
 * copy a separate instance, whose keys and folders carry an MD5 suffix that Python recomputes
 * independently. Values read during Init must be seeded before Init runs.
 */
#include "src/product_env/product_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/registry/registry.h"
#include "src/base/registry/registry.h"
#include "tests/support/machine_fixture.h"

namespace {

using platform::RegHive;
// Short aliases for the two hives that the tests seed and read back.
constexpr auto kHklm = RegHive::kLocalMachine;
constexpr auto kHkcu = RegHive::kCurrentUser;

// Expected base key of a single instance; a separate instance appends "_" and the 32-character
// digest to it.
const std::string kBaseKey = "SOFTWARE\\Veltrix\\Morvane";
// Default module for Init; its folder holds no dist_nb.dll, so Init picks the single-instance
// layout.
const std::string kInstaller = "C:\\Downloads\\MorvaneInstaller.exe";

// MD5 of the UTF-16LE bytes of a text, computed by Python, apart from the code under test.
std::string PythonUtf16Md5(const std::string& text) {
  // Hex-encode the raw bytes so any text, including non-ASCII UTF-8, reaches the command line as
  // plain digits and letters; for example "c:" becomes "633a".
  std::string hex;
  for (unsigned char c : text) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  // Python turns the hex back into bytes, decodes them as UTF-8, re-encodes them as UTF-16LE and
  // prints the uppercase hex MD5, so the expected value is 32 uppercase characters.
  const std::string cmd =
      "/usr/bin/python3 -c 'import hashlib,sys; "
      "print(hashlib.md5(bytes.fromhex(sys.argv[1]).decode(\"utf-8\").encode(\"utf-16-le\"))"
      ".hexdigest().upper())' " + hex;
  FILE* p = ::popen(cmd.c_str(), "r");
  // This marker can never equal a 32-character digest, so comparisons against it fail visibly
  // instead of the test crashing.
  if (!p) return "<no python>";
  char buf[128] = {};
  // Only the first output line is taken, up to 127 characters; if Python prints nothing, the
  // result is empty.
  std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // The trailing newline from print is stripped, so the result can be compared directly with the
  // key suffix.
  return out;
}

// Each test gets a fresh simulated machine from MachineTest and a fresh ProductEnv member.
class ProductEnvTest : public testing_support::MachineTest {
 protected:
  // A fatal ASSERT inside this void helper returns only from the helper, not from the calling
  // test; the failure is still recorded.
  void Touch(const std::string& path, const std::string& content = "") {
    ASSERT_EQ(platform::CreateDirectories(platform::ParentPath(path)), 0u);
    ASSERT_EQ(platform::WriteFileBytes(path, content), 0u);
  }
  // The product name is fixed, so only the module path decides the layout that Init chooses.
  void Init(const std::string& module = kInstaller) { env_.Init("Morvane", module); }
  ProductEnv env_;
};

TEST_F(ProductEnvTest, SingleInstanceLayout) {
  Init();
  EXPECT_TRUE(env_.inited());
  // The module folder has no dist_nb.dll, so the keys and folders carry no digest suffix.
  EXPECT_FALSE(env_.multi());
  EXPECT_EQ(env_.base_key(), kBaseKey);
  EXPECT_EQ(env_.product_name(), "Morvane");
  // The engine has its own key and folder under Program Files, independent of the base key.
  EXPECT_EQ(env_.engine_key(), "SOFTWARE\\MorvaneBox");
  EXPECT_EQ(env_.app_data_root(), "C:\\Users\\user\\AppData\\Roaming\\Veltrix\\Morvane");
  EXPECT_EQ(env_.GetInstallRoot(), "C:\\Program Files\\Veltrix\\Morvane");
  EXPECT_EQ(env_.engine_root(), "C:\\Program Files\\MorvaneBox");
  // No engine VERSION file exists at Init, so the engine version is empty text.
  EXPECT_EQ(env_.engine_version(), "");
  EXPECT_EQ(env_.GetEnvKey(), kBaseKey + "\\Env");
  EXPECT_EQ(env_.GetStoreSettingsKey(), kBaseKey + "\\Settings\\MorvaneStore");

  // A second Init, even with another name and module, changes nothing.
  Touch("C:\\Other\\dist_nb.dll");
  // The dll now sits beside this module, so a fresh object would become a separate instance; that
  // makes the ignored second Init observable.
  env_.Init("Other", "C:\\Other\\x.exe");
  EXPECT_EQ(env_.product_name(), "Morvane");
  EXPECT_EQ(env_.base_key(), kBaseKey);
}

TEST_F(ProductEnvTest, InstanceDigestIsMd5OfUtf16OfTheLowerCasedNormalRoot) {
  // A folder ending in Application and a four-part version, so GetInstanceRoot strips both parts
  // to reach the instance root.
  const std::string app = "C:\\Program Files\\Veltrix\\Morvane\\Application\\3.0.1.0";
  Touch(app + "\\dist_nb.dll");
  Init(app + "\\MorvaneInstaller.exe");
  ASSERT_TRUE(env_.multi());
  // The digest covers the lowercased root without a trailing separator; the installer's own folder
  // name does not take part.
  const std::string digest = PythonUtf16Md5("c:\\program files\\veltrix\\morvane");
  ASSERT_EQ(digest.size(), 32u);
  EXPECT_EQ(env_.base_key(), kBaseKey + "_" + digest);
  EXPECT_EQ(env_.app_data_root(), "C:\\Users\\user\\AppData\\Roaming\\Veltrix\\Morvane_" + digest);
  // Keys of components carry the digest, the engine's does not.
  EXPECT_EQ(env_.GetRegKey(ComponentType::kMainClient), kBaseKey + "_" + digest + "\\Morvane");
  EXPECT_EQ(env_.GetRegKey(ComponentType::kEngine), "SOFTWARE\\MorvaneBox");
}

TEST_F(ProductEnvTest, InstanceDigestTable) {
  struct Case {
    std::string module_folder;
    std::string root;  // the text whose UTF-16LE bytes are digested
  };
  const Case cases[] = {
      {"C:\\Copy\\Veltrix\\Morvane\\Application\\3.0.1.0", "c:\\copy\\veltrix\\morvane"},
      {"C:\\Copy\\Veltrix\\Morvane\\application", "c:\\copy\\veltrix\\morvane"},
      {"C:\\Copy/Veltrix\\.\\x\\..\\Morvane\\APPLICATION", "c:\\copy\\veltrix\\morvane"},
      {"D:\\Games\\Morvane", "d:\\games\\morvane"},
      {"\\\\?\\D:\\Games\\Morvane\\Application\\1.2.3.4", "d:\\games\\morvane"},
      {"D:\\\xE6\xB8\xB8\xE6\x88\x8F\\Morvane", "d:\\\xE6\xB8\xB8\xE6\x88\x8F\\morvane"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(product_env::InstanceDigest(c.module_folder), PythonUtf16Md5(c.root)) << c.module_folder;
  }
  // The parent folder alone must change the digest, even when the last folder name is the same.
  EXPECT_NE(product_env::InstanceDigest("C:\\A\\Morvane"), product_env::InstanceDigest("C:\\B\\Morvane"));
}

TEST_F(ProductEnvTest, TwoCopiesInDifferentFoldersGetDifferentKeys) {
  Touch("C:\\One\\Morvane\\Application\\dist_nb.dll");
  Touch("C:\\Two\\Morvane\\Application\\dist_nb.dll");
  // Two objects are needed because Init takes effect only once per object.
  ProductEnv one, two;
  one.Init("Morvane", "C:\\One\\Morvane\\Application\\MorvaneInstaller.exe");
  two.Init("Morvane", "C:\\Two\\Morvane\\Application\\MorvaneInstaller.exe");
  EXPECT_NE(one.base_key(), two.base_key());
  EXPECT_NE(one.app_data_root(), two.app_data_root());
}

TEST(ProductEnvHelpers, NormalizePath) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\a\\b", "C:\\a\\b"},
      {"C:/a//b\\", "C:\\a\\b\\"},
      {"C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
      {"C:\\a\\.", "C:\\a\\"},
      {"C:\\..\\a", "C:\\a"},
      {"a\\..", "."},
      {"..\\a", "..\\a"},
      {"\\\\?\\C:\\x", "C:\\x"},
      {"\\\\.\\C:\\x", "C:\\x"},
      {"\\\\server\\share\\a\\..\\b", "\\\\server\\share\\b"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(product_env::NormalizePath(in), out) << in;
}

TEST(ProductEnvHelpers, GetInstanceRoot) {
  // "Application" is stripped in any case, and so is a four-part version segment, but a three-part
  // one is not. "C:\Application" becomes the drive root with its separator.
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\P\\Veltrix\\Morvane\\Application\\3.0.1.0", "C:\\P\\Veltrix\\Morvane"},
      {"C:\\P\\Veltrix\\Morvane\\application", "C:\\P\\Veltrix\\Morvane"},
      {"C:\\P\\Veltrix\\Morvane\\3.0.1.0", "C:\\P\\Veltrix\\Morvane"},
      {"C:\\P\\Veltrix\\Morvane\\3.0.1", "C:\\P\\Veltrix\\Morvane\\3.0.1"},
      {"C:\\P\\Apps\\Installer", "C:\\P\\Apps\\Installer"},
      {"C:\\Application", "C:\\"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(product_env::GetInstanceRoot(in), out) << in;
}

TEST_F(ProductEnvTest, ReadFirstLine) {
  // The results show more than one line: a CRLF becomes LF and the text after it stays. Reading
  // stops at 31 characters or at a NUL byte; for example, 40 nines give 31.
  const std::pair<std::string, std::string> cases[] = {
      {"3.1.2.0", "3.1.2.0"},
      {"3.1.2.0\r\nsecond line", "3.1.2.0\nsecond line"},
      {"3.1.2.0\n", "3.1.2.0\n"},
      {std::string(40, '9'), std::string(31, '9')},
      {std::string("1.2\0tail", 8), "1.2"},
      {"", ""},
  };
  for (const auto& [content, line] : cases) {
    // The same file is overwritten in each case, so every case reads only its own content.
    Touch("C:\\v\\VERSION", content);
    EXPECT_EQ(product_env::ReadFirstLine("C:\\v\\VERSION"), line);
  }
  EXPECT_EQ(product_env::ReadFirstLine("C:\\v\\missing"), "");
  // A folder, like a missing file, yields empty text rather than an error.
  EXPECT_EQ(product_env::ReadFirstLine("C:\\v"), "");  // a folder
}

// A FIFO standing as the engine's "VERSION" file: start-up reads it, so it must be refused
// at once instead of blocking Init, whether or not a writer holds it open.
TEST_F(ProductEnvTest, ReadFirstLineRefusesAFifoWithoutBlocking) {
  ASSERT_EQ(platform::CreateDirectories("C:\\v"), 0u);
  // HostPath maps the simulated path to the real host file, so that mkfifo can create the FIFO
  // where ReadFirstLine will look.
  const std::string host = platform::HostPath("C:\\v\\VERSION");
  ASSERT_EQ(::mkfifo(host.c_str(), 0600), 0);
  for (bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "with a silent writer" : "without a writer");
    // Opening a FIFO read-write does not block on Linux and keeps a writer attached, so a reader
    // that got past open would wait forever on a read with no data.
    const int holder = writer ? ::open(host.c_str(), O_RDWR | O_CLOEXEC) : -1;
    // The read runs on its own thread, so a hang shows up as a timeout instead of stalling the
    // whole test binary.
    auto line = std::async(std::launch::async, [] { return product_env::ReadFirstLine("C:\\v\\VERSION"); });
    const bool done = line.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!done) {  // unblock a failing run: a writer for the open, then the end for the read
      // A writer lets a reader blocked in open continue, and closing it right away gives that
      // reader end-of-file. This lets get() return even when the check failed.
      const int w = ::open(host.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
    }
    // The holder is closed only after the wait, so in the writer case the FIFO keeps a writer
    // during the whole read attempt.
    if (holder >= 0) ::close(holder);
    EXPECT_TRUE(done) << "reading the FIFO blocked";
    EXPECT_EQ(line.get(), "");
  }
}

TEST_F(ProductEnvTest, KnownFolderFallbacks) {
  // Removing both folders makes the known-folder lookups fail. App data then falls back to Program
  // Files\Appdata, while the install root keeps the Program Files path.
  ASSERT_EQ(platform::RemoveTree("C:\\Users\\user\\AppData\\Roaming"), 0u);
  ASSERT_EQ(platform::RemoveTree("C:\\Program Files"), 0u);
  Init();
  EXPECT_EQ(env_.app_data_root(), "C:\\Program Files\\Appdata\\Veltrix\\Morvane");
  EXPECT_EQ(env_.GetInstallRoot(), "C:\\Program Files\\Veltrix\\Morvane");
  // For id 12345 the lookup yields the fallback text as given.
  EXPECT_EQ(product_env::GetKnownFolderOr(12345, "fallback"), "fallback");
}

TEST_F(ProductEnvTest, InstallRootFromRegistryAndSetInstallPath) {
  // An InstallPath value under the base key in HKLM replaces the default install root, and
  // component roots follow it.
  ASSERT_TRUE(base::WriteRegString(kHklm, kBaseKey, "InstallPath", "D:\\Morvane"));
  Init();
  EXPECT_EQ(env_.GetInstallRoot(), "D:\\Morvane");
  EXPECT_EQ(env_.GetComponentRoot(ComponentType::kOther), "D:\\Morvane\\Data");

  // SetInstallPath only records the path. The folder appears only when GetInstallRoot is asked to
  // create it.
  EXPECT_TRUE(env_.SetInstallPath("C:\\Chosen\\Morvane"));
  EXPECT_EQ(base::ReadRegString(kHklm, kBaseKey, "InstallPath"), "C:\\Chosen\\Morvane");
  EXPECT_FALSE(platform::PathExists("C:\\Chosen\\Morvane"));
  EXPECT_EQ(env_.GetInstallRoot(true), "C:\\Chosen\\Morvane");
  EXPECT_TRUE(platform::IsDirectory("C:\\Chosen\\Morvane"));

  // Not elevated: the HKLM write fails and is reported, the path is still taken.
  ASSERT_TRUE(platform::SetFact("/elevated", false));
  // The false result reports the failed HKLM write, yet later reads already use the new path.
  EXPECT_FALSE(env_.SetInstallPath("C:\\Else"));
  EXPECT_EQ(env_.GetInstallRoot(), "C:\\Else");
}

TEST_F(ProductEnvTest, ComponentKeysAndFolders) {
  Init();
  const std::string root = "C:\\Program Files\\Veltrix\\Morvane";
  struct Case {
    int kind;
    std::string key;
    std::string folder;
  };
  // The kinds are cast from integers, so values without enum names are covered too. Kind 9 gives
  // an empty subkey and a folder with a trailing separator. The engine (2) keeps its own key and
  // folder. Key and folder names differ for 5 (case) and 7 (unrelated folder name).
  const Case cases[] = {
      {0, kBaseKey, root + "\\Data"},
      {1, kBaseKey + "\\Morvane", root + "\\Application"},
      {2, "SOFTWARE\\MorvaneBox", "C:\\Program Files\\MorvaneBox"},
      {3, kBaseKey + "\\Image", root + "\\Image"},
      {4, kBaseKey + "\\LorqRuntime", root + "\\LorqRuntime"},
      {5, kBaseKey + "\\VxGamer", root + "\\VXGamer"},
      {6, kBaseKey + "\\KvxApplet", root + "\\KvxApplet"},
      {7, kBaseKey + "\\HybridCloudRuntime", root + "\\XPCLaunch"},
      {9, kBaseKey + "\\", root + "\\"},
      {12, kBaseKey + "\\QebEngine", root + "\\QebEngine"},
      {13, kBaseKey + "\\Knowledgebase", root + "\\Knowledgebase"},
      {201, kBaseKey + "\\AiPelmo", root + "\\AiPelmo"},
  };
  for (const auto& c : cases) {
    const auto kind = static_cast<ComponentType>(c.kind);
    EXPECT_EQ(env_.GetRegKey(kind), c.key) << c.kind;
    EXPECT_EQ(env_.GetComponentRoot(kind), c.folder) << c.kind;
  }
  // Plain root lookups create nothing; only the call with true creates the folder.
  EXPECT_FALSE(platform::PathExists(root));
  EXPECT_EQ(env_.GetComponentRoot(ComponentType::kImage, true), root + "\\Image");
  EXPECT_TRUE(platform::IsDirectory(root + "\\Image"));
}

TEST_F(ProductEnvTest, ComponentDirsFollowRegistryVersions) {
  Init();
  const std::string root = "C:\\Program Files\\Veltrix\\Morvane";
  // The main client's version is seeded in HKLM and the other two in HKCU, to show that a
  // component's version is found in either hive.
  ASSERT_TRUE(base::WriteRegString(kHklm, kBaseKey + "\\Morvane", "Version", "3.0.5.0"));
  ASSERT_TRUE(base::WriteRegString(kHkcu, kBaseKey + "\\Image", "Version", "2.0.0.1"));
  ASSERT_TRUE(base::WriteRegString(kHkcu, kBaseKey + "\\AiPelmo", "Version", "1.5.0.0"));
  EXPECT_EQ(env_.GetComponentDir(ComponentType::kMainClient), root + "\\Application\\3.0.5.0");
  EXPECT_EQ(env_.GetComponentDir(ComponentType::kImage), root + "\\Image\\2.0.0.1");
  EXPECT_EQ(env_.GetComponentDir(ComponentType::kAiAssistant), root + "\\AiPelmo\\1.5.0.0");
  // With no recorded version, the directory is the bare component root.
  EXPECT_EQ(env_.GetComponentDir(ComponentType::kVxGamer), root + "\\VXGamer");
  EXPECT_EQ(env_.GetComponentDir(ComponentType::kOther), "");
  // Some kinds have no component directory at all, even when creation is requested.
  EXPECT_EQ(env_.GetComponentDir(ComponentType::kHybridCloudRuntime, true), "");

  // The engine inside the main client's folder wins over its default folder.
  EXPECT_EQ(env_.GetComponentRoot(ComponentType::kEngine), "C:\\Program Files\\MorvaneBox");
  // The service executable inside the main client's versioned folder is what moves the engine root
  // there; the folder name alone does not.
  Touch(root + "\\Application\\3.0.5.0\\MorvaneBox\\EvixSVC.exe");
  EXPECT_EQ(env_.GetComponentRoot(ComponentType::kEngine), root + "\\Application\\3.0.5.0\\MorvaneBox");
  EXPECT_EQ(env_.GetComponentDir(ComponentType::kEngine), root + "\\Application\\3.0.5.0\\MorvaneBox");
}

TEST_F(ProductEnvTest, EngineVersionFromItsVersionFile) {
  const std::string client = "C:\\Program Files\\Veltrix\\Morvane\\Application\\3.0.5.0";
  ASSERT_TRUE(base::WriteRegString(kHklm, kBaseKey + "\\Morvane", "Version", "3.0.5.0"));
  // Both seeds come before Init, because Init reads the engine's VERSION file from the main
  // client's versioned folder.
  Touch(client + "\\MorvaneBox\\VERSION", "5.2.1.7\r\n");
  Init();
  // As ReadFirstLine shows, CRLF becomes LF and the newline is kept in the version text.
  EXPECT_EQ(env_.engine_version(), "5.2.1.7\n");
  EXPECT_EQ(env_.GetComponentVersion(ComponentType::kEngine), "5.2.1.7\n");
}

TEST_F(ProductEnvTest, VersionsReadHkcuFirst) {
  Init();
  const std::string client_key = kBaseKey + "\\Morvane";
  struct Case {
    const char* hkcu;  // nullptr: absent
    const char* hklm;
    std::string main;       // GetMainVersion under the base key
    std::string component;  // GetComponentRegVersion under the main client's key
  };
  const Case cases[] = {
      {nullptr, nullptr, "1.0.0.0", "1.0.0.0"},
      {"3.0.2.0", "3.0.1.0", "3.0.2.0", "3.0.2.0"},
      {"1.0.0.0", "3.0.1.0", "3.0.1.0", "3.0.1.0"},
      {nullptr, "3.0.1.0", "3.0.1.0", "3.0.1.0"},
      {"", "3.0.1.0", "", "3.0.1.0"},  // empty in HKCU: the main version stays empty
  };
  for (const auto& c : cases) {
    for (const std::string& key : {kBaseKey, client_key}) {
      // Both hives are cleared for both keys before each case, so no case sees values left by the
      // previous one.
      platform::RegDeleteValue(kHkcu, key, "Version");
      platform::RegDeleteValue(kHklm, key, "Version");
      if (c.hkcu) {
        ASSERT_TRUE(base::WriteRegString(kHkcu, key, "Version", c.hkcu));
      }
      if (c.hklm) {
        ASSERT_TRUE(base::WriteRegString(kHklm, key, "Version", c.hklm));
      }
    }
    EXPECT_EQ(env_.GetMainVersion(), c.main) << (c.hkcu ? c.hkcu : "-");
    EXPECT_EQ(env_.GetComponentRegVersion(ComponentType::kMainClient), c.component)
        << (c.hkcu ? c.hkcu : "-");
  }
}

TEST_F(ProductEnvTest, MissingMainClientVersionIsTakenFromTheInstallersFolder) {
  Init("C:\\Users\\user\\Downloads\\3.0.7.0\\MorvaneInstaller.exe");
  EXPECT_FALSE(env_.IsMainClientInstalled());
  const std::string key = kBaseKey + "\\Morvane";
  EXPECT_EQ(base::ReadRegString(kHklm, key, "Version"), "3.0.7.0");
  EXPECT_EQ(base::ReadRegString(kHkcu, key, "Version"), "3.0.7.0");
  const std::string dir = "C:\\Program Files\\Veltrix\\Morvane\\Application\\3.0.7.0";
  // A store executable alone does not count as an install; the client executable in the versioned
  // folder is required.
  Touch(dir + "\\MorvaneStore.exe");
  EXPECT_FALSE(env_.IsMainClientInstalled());
  Touch(dir + "\\Morvane.exe");
  EXPECT_TRUE(env_.IsMainClientInstalled());
}

TEST_F(ProductEnvTest, MissingMainClientVersionWithoutAnyVersionSourceRecordsEmptyText) {
  Init("C:\\Users\\user\\Downloads\\MorvaneInstaller.exe");  // no such file, no record
  EXPECT_EQ(env_.GetComponentVersion(ComponentType::kMainClient), "");
  // The default "absent" does not come back, so the value exists and holds empty text.
  EXPECT_EQ(base::ReadRegString(kHklm, kBaseKey + "\\Morvane", "Version", "absent"), "");
  EXPECT_FALSE(env_.IsMainClientInstalled());
}

TEST_F(ProductEnvTest, EngineImageInfo) {
  Init();
  const std::string image = "C:\\Program Files\\Veltrix\\Morvane\\Image";
  struct Case {
    std::vector<std::string> files;
    int info;
  };
  const Case cases[] = {
      {{}, -1},
      {{"data.vdi", "system.vdi"}, 0},
      {{"system.vhd"}, 1},
      {{"data.vhd"}, 2},
      {{"data.vhd", "system.vhd"}, 3},
      {{"data.vhd", "system.vhd", "data.vdi"}, 3},
  };
  for (const auto& c : cases) {
    // Clearing the folder first keeps files from earlier cases out of each count.
    platform::RemoveTree(image);
    for (const auto& f : c.files) Touch(image + "\\" + f);
    EXPECT_EQ(env_.GetEngineImageInfo(), c.info) << c.files.size();
  }
}

TEST_F(ProductEnvTest, DataAppDataAndTempFolders) {
  Init();
  // The default data root is created as soon as it is read. A MorvaneData value in HKLM replaces
  // the default.
  EXPECT_EQ(env_.GetDataRoot(), "C:\\MorvaneData");
  EXPECT_TRUE(platform::IsDirectory("C:\\MorvaneData"));
  EXPECT_EQ(env_.GetDataAppDir(), "C:\\MorvaneData\\app");
  EXPECT_TRUE(platform::IsDirectory("C:\\MorvaneData\\app"));
  ASSERT_TRUE(base::WriteRegString(kHklm, kBaseKey, "MorvaneData", "D:\\Data"));
  EXPECT_EQ(env_.GetDataRoot(), "D:\\Data");

  const std::string app_data = env_.app_data_root();
  // Ids choose the subfolders: 1 gives the root with a separator, 0 its parent, 4 "db" and 9
  // "context_menu". Only a call with true creates the folder, and id 12 gives empty text.
  EXPECT_EQ(env_.GetAppDataSubdir(1), app_data + "\\");
  EXPECT_EQ(env_.GetAppDataSubdir(0), app_data + "\\..");
  EXPECT_EQ(env_.GetAppDataSubdir(4), app_data + "\\db");
  EXPECT_FALSE(platform::PathExists(app_data + "\\db"));
  EXPECT_EQ(env_.GetAppDataSubdir(9, true), app_data + "\\context_menu");
  EXPECT_TRUE(platform::IsDirectory(app_data + "\\context_menu"));
  EXPECT_EQ(env_.GetAppDataSubdir(12), "");

  const std::string temp = "C:\\Users\\user\\AppData\\Local\\Temp";
  // Temp subfolders sit under company and product folders. Requesting id 2 creates
  // install-resources, and id 8 gives empty text.
  EXPECT_EQ(env_.GetTempSubdir(2), temp + "\\Veltrix\\Morvane\\install-resources");
  EXPECT_TRUE(platform::IsDirectory(temp + "\\Veltrix\\Morvane\\install-resources"));
  EXPECT_EQ(env_.GetTempSubdir(1), temp + "\\Veltrix\\Morvane\\resources\\tips");
  EXPECT_EQ(env_.GetTempSubdir(0), temp + "\\Veltrix\\Morvane\\");
  EXPECT_EQ(env_.GetTempCompanyDir(), temp + "\\Veltrix");
  EXPECT_EQ(env_.GetTempSubdir(8), "");
}

TEST_F(ProductEnvTest, SingleValues) {
  Init();
  // The channel id defaults to 2000 and is read only from a QWORD in HKLM, so the HKCU value 9 is
  // ignored.
  EXPECT_EQ(env_.GetChannelId(), 2000u);
  ASSERT_EQ(platform::RegWriteQword(kHklm, kBaseKey, "ChannelId", 3101), 0u);
  EXPECT_EQ(env_.GetChannelId(), 3101u);
  ASSERT_EQ(platform::RegWriteQword(kHkcu, kBaseKey, "ChannelId", 9), 0u);  // HKLM only
  EXPECT_EQ(env_.GetChannelId(), 3101u);

  EXPECT_FALSE(env_.IsApiDebugMode());
  ASSERT_EQ(platform::RegWriteQword(kHklm, kBaseKey, "api_debug_mode", 1), 0u);
  EXPECT_TRUE(env_.IsApiDebugMode());
  ASSERT_EQ(platform::RegWriteQword(kHklm, kBaseKey, "api_debug_mode", 0), 0u);
  // A DWORD is the wrong type and reads as false; only a QWORD of 1 in either hive turns debug
  // mode on.
  ASSERT_EQ(platform::RegWriteDword(kHkcu, kBaseKey, "api_debug_mode", 1), 0u);  // wrong type
  EXPECT_FALSE(env_.IsApiDebugMode());
  ASSERT_EQ(platform::RegWriteQword(kHkcu, kBaseKey, "api_debug_mode", 1), 0u);
  EXPECT_TRUE(env_.IsApiDebugMode());

  // The experiment id is stored byte for byte in HKLM, including non-ASCII UTF-8.
  EXPECT_TRUE(env_.SetExperimentId("exp-\xE5\xAE\x9E\xE9\xAA\x8C"));
  EXPECT_EQ(platform::RegReadString(kHklm, kBaseKey, "ExperimentId"), "exp-\xE5\xAE\x9E\xE9\xAA\x8C");

  EXPECT_EQ(env_.GetMsSdkDownRet(), "");
  ASSERT_TRUE(base::WriteRegString(kHklm, kBaseKey + "\\Env", "MsSdkDownRet", "0x80070005"));
  EXPECT_EQ(env_.GetMsSdkDownRet(), "0x80070005");

  EXPECT_EQ(ReadAppStoreLaunchTime(env_), 0u);
  // The launch time is read only as a QWORD from HKCU under the main client's key; the DWORD value
  // 5 reads as 0.
  ASSERT_EQ(platform::RegWriteDword(kHkcu, kBaseKey + "\\Morvane", "AppStoreLaunchTime", 5), 0u);
  EXPECT_EQ(ReadAppStoreLaunchTime(env_), 0u);
  ASSERT_EQ(platform::RegWriteQword(kHkcu, kBaseKey + "\\Morvane", "AppStoreLaunchTime", 1700000000123ull), 0u);
  EXPECT_EQ(ReadAppStoreLaunchTime(env_), 1700000000123ull);
}

TEST_F(ProductEnvTest, ClientTypeHkcuFirstAndSignExtended) {
  Init();
  EXPECT_EQ(ReadClientType(env_), -1);
  // With nothing stored the client type reads as -1. Writing -1 stores it in HKCU as a QWORD of
  // eight 0xFF bytes, so it reads back sign-extended.
  EXPECT_TRUE(WriteClientType(-1, env_));
  std::string data;
  uint32_t type = 0;
  ASSERT_EQ(platform::RegQueryValue(kHkcu, kBaseKey, "ClientType", &type, &data), 0u);
  EXPECT_EQ(type, platform::kRegQword);
  EXPECT_EQ(data, std::string(8, '\xff'));

  ASSERT_EQ(platform::RegWriteQword(kHklm, kBaseKey, "ClientType", 2), 0u);
  // The -1 in HKCU defers to HKLM, so the HKLM value 2 is returned until HKCU holds a real type.
  EXPECT_EQ(ReadClientType(env_), 2);  // HKCU holds -1
  ASSERT_EQ(platform::RegWriteQword(kHkcu, kBaseKey, "ClientType", 1), 0u);
  EXPECT_EQ(ReadClientType(env_), 1);

  // HKLM refused: nothing reaches HKCU either.
  ASSERT_TRUE(platform::SetFact("/elevated", false));
  EXPECT_FALSE(WriteClientType(5, env_));
  EXPECT_EQ(ReadClientType(env_), 1);
}

TEST_F(ProductEnvTest, EnvValuesPreferHklmUnlessDefault) {
  Init();
  const std::string env_key = kBaseKey + "\\Env";
  struct Case {
    const char* hklm;
    const char* hkcu;
    std::string result;
  };
  const Case cases[] = {
      {nullptr, nullptr, ""},
      {"machine", "user", "machine"},
      {"DEFAULT_VALUE", "user", "user"},
      {"", "user", "user"},
      {nullptr, "user", "user"},
      {"DEFAULT_VALUE", "DEFAULT_VALUE", ""},
      {nullptr, "", ""},
  };
  for (const auto& c : cases) {
    platform::RegDeleteValue(kHklm, env_key, "VPoDioa");
    platform::RegDeleteValue(kHkcu, env_key, "VPoDioa");
    if (c.hklm) {
      ASSERT_TRUE(base::WriteRegString(kHklm, env_key, "VPoDioa", c.hklm));
    }
    if (c.hkcu) {
      ASSERT_TRUE(base::WriteRegString(kHkcu, env_key, "VPoDioa", c.hkcu));
    }
    EXPECT_EQ(ReadEnvValue("VPoDioa", env_), c.result);
    // Id 2 names the VPoDioa value, so both readers must agree in every case.
    EXPECT_EQ(GetEnvDioaValue(2, env_), c.result);
  }
  ASSERT_TRUE(base::WriteRegString(kHklm, env_key, "VWiDioa", "w"));
  ASSERT_TRUE(base::WriteRegString(kHklm, env_key, "VMoDioa", "m"));
  ASSERT_TRUE(base::WriteRegString(kHklm, env_key, "VOPoDioa", "o"));
  // Ids 1, 3 and 4 name the other three values; 0 and 5 name none and give empty text.
  EXPECT_EQ(GetEnvDioaValue(1, env_), "w");
  EXPECT_EQ(GetEnvDioaValue(3, env_), "m");
  EXPECT_EQ(GetEnvDioaValue(4, env_), "o");
  EXPECT_EQ(GetEnvDioaValue(0, env_), "");
  EXPECT_EQ(GetEnvDioaValue(5, env_), "");
}

class SetMainVersionTest : public ProductEnvTest {
 protected:
  // The sleeper records each requested wait instead of sleeping, so retry timing can be checked
  // without delay.
  base::RetrySleeper Sleeper() {
    return [this](std::chrono::milliseconds ms) { sleeps_.push_back(static_cast<int>(ms.count())); };
  }
  std::vector<int> sleeps_;
};

TEST_F(SetMainVersionTest, WritesBothHivesAndChecksTheReadBack) {
  Init();
  EXPECT_TRUE(MultiInst::SetMainVersion("3.0.9.0", env_, Sleeper()));
  // With both writes succeeding and the read-back matching, only the 500 ms pause between the two
  // hive writes happens.
  EXPECT_EQ(sleeps_, std::vector<int>({500}));  // between the HKLM and the HKCU write
  EXPECT_EQ(base::ReadRegString(kHklm, kBaseKey, "Version"), "3.0.9.0");
  EXPECT_EQ(base::ReadRegString(kHkcu, kBaseKey, "Version"), "3.0.9.0");
}

TEST_F(SetMainVersionTest, SucceedsWhenOnlyHkcuTakesTheVersion) {
  Init();
  ASSERT_TRUE(platform::SetFact("/elevated", false));
  // The failed HKLM write alone does not fail the call; a matching read-back through HKCU is
  // enough.
  EXPECT_TRUE(MultiInst::SetMainVersion("3.0.9.0", env_, Sleeper()));
  EXPECT_EQ(base::ReadRegString(kHkcu, kBaseKey, "Version"), "3.0.9.0");
}

TEST_F(SetMainVersionTest, GivesUpAfterThreeAttemptsWhenTheVersionNeverReadsBack) {
  Init();
  // HKLM holds another version and refuses writes; "1.0.0.0" in HKCU defers to HKLM.
  ASSERT_TRUE(base::WriteRegString(kHklm, kBaseKey, "Version", "3.0.1.0"));
  ASSERT_TRUE(platform::SetFact("/elevated", false));
  EXPECT_FALSE(MultiInst::SetMainVersion("1.0.0.0", env_, Sleeper()));
  // Three attempts that each pause twice give six pauses of 500 ms before the call reports
  // failure.
  EXPECT_EQ(sleeps_, std::vector<int>({500, 500, 500, 500, 500, 500}));
}

// The process-wide instance with the running program as module.
TEST_F(ProductEnvTest, ProcessWideInstance) {
  // Both calls return the same object, so settings made through one reference are seen by code
  // using the other.
  ProductEnv& env = ProductEnv::Instance();
  EXPECT_EQ(&env, &ProductEnv::Instance());
  // Without a module argument, Init takes the running program's path as the module.
  env.Init("Morvane");
  EXPECT_TRUE(env.inited());
  EXPECT_FALSE(env.module_path().empty());
  // The overload with no object reads through the process-wide instance.
  EXPECT_EQ(ReadClientType(), ReadClientType(env));
}

}  // namespace
