/*
 * Keeps one process-wide state, the machine root plus lazily loaded facts and settings, behind a
 * single mutex, and answers every query from it. Facts are the compiled-in defaults with
 * machine.json merged over them; settings are settings.json alone. The caches fill on the first
 * read after a reset, and UseMachineRoot, ReloadMachine and each SetKey write drop them again.
 * Readers get copies taken under the lock. Writes replace a whole file through a temporary file
 * and a rename. The same root also names the host folders for known Windows folders and for named
 * kernel objects.
 */
#include "platform/core/machine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/core/json.h"
#include "platform/core/paths.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

// One instance per process, reached through S(). `mu` guards all three fields. An empty `root`
// means DefaultRoot is used on the next access, and an empty optional means that file has not been
// loaded since the last reset.
struct State {
  std::mutex mu;
  std::string root;
  std::optional<nlohmann::json> facts;
  std::optional<nlohmann::json> settings;
};

// A function-local static is built on first use, and its initialisation is thread-safe, so no
// caller has to create the state before using it.
State& S() {
  static State s;
  return s;
}

// An empty MORVANE_MACHINE_ROOT counts as unset. With HOME=/home/ann the root is
// /home/ann/.local/share/morvane-machine, and /tmp stands in when HOME is missing or empty.
std::string DefaultRoot() {
  if (const char* env = std::getenv("MORVANE_MACHINE_ROOT"); env && *env) return env;
  const char* home = std::getenv("HOME");
  std::string h = home && *home ? home : "/tmp";
  return h + "/.local/share/morvane-machine";
}

// Holds every fact that machine.json can override one key at a time. The text is a fixed literal,
// so the throwing parse is used here, unlike for outside files.
nlohmann::json DefaultFacts() {
  return nlohmann::json::parse(R"({
    "os": {"major": 10, "minor": 0, "build": 19045, "ubr": 3803,
           "product_name": "Windows 10 Pro", "display_version": "22H2",
           "edition_id": "Professional", "installation_type": "Client",
           "native_architecture": "x64"},
    "ansi_code_page": 936,
    "locale": "zh-CN",
    "user": "user",
    "computer_name": "MORVANE-PC",
    "elevated": true,
    "drives": {"C": {"file_system": "NTFS", "type": "fixed", "bus": "NVMe", "ssd": true}}
  })");
}

// Merges `over` into `base` key by key (objects recursively, anything else replaced).
void Merge(nlohmann::json& base, const nlohmann::json& over) {
  // A non-object on either side replaces the whole value. Base {"os":{"major":10}} with over
  // {"os":{"build":1}} gives {"os":{"major":10,"build":1}}, but over {"os":5} turns "os" into 5. A
  // key can be replaced, even with null, but never removed.
  if (!over.is_object() || !base.is_object()) {
    base = over;
    return;
  }
  for (auto it = over.begin(); it != over.end(); ++it) {
    if (base.contains(it.key()) && base[it.key()].is_object() && it.value().is_object())
      Merge(base[it.key()], it.value());
    else
      base[it.key()] = it.value();
  }
}

// A missing or unreadable file, a syntax error, too deep a nesting or a top-level array or scalar
// all come back as {}, so callers see them as having no overrides.
nlohmann::json ReadJsonFile(const std::string& host) {
  std::ifstream in(host, std::ios::binary);
  if (!in) return nlohmann::json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  // The machine's files are outside text like any other: bounded in depth, or a value
  // nested deeply enough would overflow the stack when it is merged and copied.
  auto j = ParseJsonOrDiscarded(ss.str());
  return j.is_object() ? j : nlohmann::json::object();
}

// The target is only ever swapped whole by rename, so readers see the old file or the new one and
// never a partial one. The pid in the temporary name keeps two processes from writing into the
// same file.
bool WriteJsonFile(const std::string& host, const nlohmann::json& j) {
  std::string tmp = host + ".tmp" + std::to_string(::getpid());
  {
    // The stream closes at the end of this block, so its data is flushed before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << j.dump(2) << "\n";
    // A failed write returns false before the rename, so the target keeps its previous content.
    if (!out) return false;
  }
  return ::rename(tmp.c_str(), host.c_str()) == 0;
}

// The caller must hold `s.mu`. The default root is fixed on first use, so a later change of the
// environment does not move it.
std::string RootLocked(State& s) {
  if (s.root.empty()) s.root = DefaultRoot();
  return s.root;
}

// Only the path is worked out under the lock; the read, edit and write run without it.
bool SetKey(const char* file, const std::string& pointer, const nlohmann::json& value) {
  std::string host;
  {
    std::lock_guard lk(S().mu);
    host = RootLocked(S()) + "/" + file;
  }
  nlohmann::json j = ReadJsonFile(host);
  try {
    // Missing intermediate objects are created, so "/a/b" on {} gives {"a":{"b":value}}. A
    // malformed pointer, or a step through a scalar such as "/user/x" when "user" is a string,
    // throws, and the function returns false before anything is written.
    j[nlohmann::json::json_pointer(pointer)] = value;
  } catch (const std::exception&) {
    return false;
  }
  bool ok = WriteJsonFile(host, j);
  // Drops the caches whether or not the write succeeded, so the next read always goes back to the
  // file.
  ReloadMachine();
  return ok;
}

}  // namespace

std::string MachineRoot() {
  std::lock_guard lk(S().mu);
  return RootLocked(S());
}

// An empty `host_path` makes the next access fall back to DefaultRoot.
void UseMachineRoot(const std::string& host_path) {
  std::lock_guard lk(S().mu);
  S().root = host_path;
  S().facts.reset();
  S().settings.reset();
}

void ReloadMachine() {
  std::lock_guard lk(S().mu);
  S().facts.reset();
  S().settings.reset();
}

// Both caches are filled and read under the state's lock; readers get copies of what they
// asked for, so a reload on another thread never leaves them holding a dangling reference.
static const nlohmann::json& FactsLocked(State& s) {
  // Built once per reset: the defaults, then machine.json merged over them.
  if (!s.facts) {
    nlohmann::json f = DefaultFacts();
    Merge(f, ReadJsonFile(RootLocked(s) + "/machine.json"));
    s.facts = std::move(f);
  }
  return *s.facts;
}

static const nlohmann::json& SettingsLocked(State& s) {
  // Unlike the facts, no defaults are merged in here; settings.json is the whole of the settings.
  if (!s.settings) s.settings = ReadJsonFile(RootLocked(s) + "/settings.json");
  return *s.settings;
}

// Returns a copy of the value. A malformed pointer throws in the constructor and is swallowed, so
// it gives `fallback` just as a missing key or an out-of-range array index does.
static nlohmann::json AtPointer(const nlohmann::json& j, const std::string& pointer, const nlohmann::json& fallback) {
  try {
    nlohmann::json::json_pointer p(pointer);
    if (j.contains(p)) return j.at(p);
  } catch (const std::exception&) {
  }
  return fallback;
}

nlohmann::json MachineFacts() {
  std::lock_guard lk(S().mu);
  return FactsLocked(S());
}

nlohmann::json Settings() {
  std::lock_guard lk(S().mu);
  return SettingsLocked(S());
}

nlohmann::json FactAt(const std::string& pointer, const nlohmann::json& fallback) {
  std::lock_guard lk(S().mu);
  return AtPointer(FactsLocked(S()), pointer, fallback);
}

// Only a JSON boolean true switches on. The string "true" and the number 1 both count as off.
bool FactSwitch(const std::string& pointer) {
  auto v = FactAt(pointer, false);
  return v.is_boolean() && v.get<bool>();
}

nlohmann::json SettingAt(const std::string& pointer, const nlohmann::json& fallback) {
  std::lock_guard lk(S().mu);
  return AtPointer(SettingsLocked(S()), pointer, fallback);
}

// An empty host is never looked up. The comparison ignores case, and because the library's default
// object keeps its keys sorted, "Api.Example" is found before "api.example" when both are present.
std::optional<std::string> ResolverOverrideEntry(std::string_view host) {
  if (host.empty()) return std::nullopt;
  auto overrides = SettingAt("/resolver/overrides");
  if (!overrides.is_object()) return std::nullopt;
  for (auto it = overrides.begin(); it != overrides.end(); ++it) {
    if (!EqualsNoCase(it.key(), host)) continue;
    // A present key with a non-string value gives empty text, which is distinct from nullopt,
    // meaning not named at all.
    if (!it.value().is_string()) return std::string();
    std::string address = it.value().get<std::string>();
    in_addr a{};
    return ::inet_pton(AF_INET, address.c_str(), &a) == 1 ? address : std::string();
  }
  return std::nullopt;
}

bool SetFact(const std::string& pointer, const nlohmann::json& value) {
  return SetKey("machine.json", pointer, value);
}

bool SetSetting(const std::string& pointer, const nlohmann::json& value) {
  return SetKey("settings.json", pointer, value);
}

// "user" stands in when the fact is missing, is not a string, or is empty.
std::string UserName() {
  auto u = FactAt("/user", "user");
  return u.is_string() && !u.get<std::string>().empty() ? u.get<std::string>() : "user";
}

// The machine counts as elevated unless the fact is a JSON boolean false.
bool IsElevated() {
  auto e = FactAt("/elevated", true);
  return e.is_boolean() ? e.get<bool>() : true;
}

// Read from the folders under <root>/drives, not from the facts. A missing folder or an error
// stops the loop and gives an empty list. Folders "c" and "C" both become 'C', and unique after
// the sort keeps one.
std::vector<char> DriveLetters() {
  std::vector<char> out;
  std::error_code ec;
  fs::path drives = fs::path(MachineRoot()) / "drives";
  for (auto it = fs::directory_iterator(drives, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.size() == 1 && std::isalpha(static_cast<unsigned char>(n[0])) && it->is_directory(ec))
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(n[0]))));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Profile paths follow UserName: for user "ann", kDesktop gives "C:\Users\ann\Desktop". The empty
// result is reached only for values outside the enum.
std::string KnownFolderPath(KnownFolder id) {
  const std::string profile = "C:\\Users\\" + UserName();
  const std::string roaming = profile + "\\AppData\\Roaming";
  const std::string start_menu = roaming + "\\Microsoft\\Windows\\Start Menu";
  const std::string common_start = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu";
  switch (id) {
    case KnownFolder::kWindows: return "C:\\Windows";
    case KnownFolder::kSystem: return "C:\\Windows\\System32";
    case KnownFolder::kProgramFiles: return "C:\\Program Files";
    case KnownFolder::kProgramFilesX86: return "C:\\Program Files (x86)";
    case KnownFolder::kProgramData: return "C:\\ProgramData";
    case KnownFolder::kProfile: return profile;
    case KnownFolder::kRoamingAppData: return roaming;
    case KnownFolder::kLocalAppData: return profile + "\\AppData\\Local";
    case KnownFolder::kTemp: return profile + "\\AppData\\Local\\Temp";
    case KnownFolder::kDesktop: return profile + "\\Desktop";
    case KnownFolder::kCommonDesktop: return "C:\\Users\\Public\\Desktop";
    case KnownFolder::kStartMenu: return start_menu;
    case KnownFolder::kPrograms: return start_menu + "\\Programs";
    case KnownFolder::kCommonStartMenu: return common_start;
    case KnownFolder::kCommonPrograms: return common_start + "\\Programs";
    case KnownFolder::kStartup: return start_menu + "\\Programs\\Startup";
  }
  return "";
}

std::string ObjectsFolder() {
  std::string root = MachineRoot();
  char resolved[PATH_MAX];
  // Resolving the path makes every spelling of the same folder, through symlinks or "..", hash the
  // same. When realpath fails, for example because the root does not exist yet, the text as given
  // is hashed instead.
  if (::realpath(root.c_str(), resolved)) root = resolved;
  // FNV-1a of the root's real path: stable across processes, short enough for socket names.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : root) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char name[64];
  // The uid keeps different users apart, and the hash is printed as 16 hex digits, which fits in
  // the 64-byte buffer.
  std::snprintf(name, sizeof name, "/dev/shm/morvane-%u-%016llx", static_cast<unsigned>(::getuid()),
                static_cast<unsigned long long>(h));
  // The mkdir results are not checked, so folders that already exist are simply kept.
  std::string dir = name;
  ::mkdir(dir.c_str(), 0700);
  ::mkdir((dir + "/Global").c_str(), 0700);
  ::mkdir((dir + "/Local").c_str(), 0700);
  return dir;
}

// Creates the root with mode 0700, then the host folder of each listed known folder through
// HostPath, which puts C: under <root>/drives/C. Either json file is written as {} only when it is
// absent, so existing content is kept. The caches are dropped at the end.
bool EnsureMachineLayout() {
  std::string root = MachineRoot();
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return false;
  ::chmod(root.c_str(), 0700);
  // Each parent comes with its child, because create_directories makes every missing level:
  // kSystem brings kWindows, kDesktop brings kProfile and kPrograms brings kStartMenu.
  const KnownFolder folders[] = {
      KnownFolder::kSystem,        KnownFolder::kProgramFiles,   KnownFolder::kProgramFilesX86,
      KnownFolder::kProgramData,   KnownFolder::kRoamingAppData, KnownFolder::kLocalAppData,
      KnownFolder::kTemp,          KnownFolder::kDesktop,        KnownFolder::kCommonDesktop,
      KnownFolder::kPrograms,      KnownFolder::kCommonPrograms, KnownFolder::kStartup};
  for (auto f : folders) {
    fs::create_directories(HostPath(KnownFolderPath(f)), ec);
    if (ec) return false;
  }
  for (const char* file : {"machine.json", "settings.json"}) {
    std::string p = root + "/" + file;
    if (::access(p.c_str(), F_OK) != 0 && !WriteJsonFile(p, nlohmann::json::object())) return false;
  }
  ReloadMachine();
  return true;
}

}  // namespace platform
