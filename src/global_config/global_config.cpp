/*
 * Holds the process-wide configuration object and the helpers around it. Instance builds one
 * GConfig on first use from the process's own argument vector, read from the NUL-separated
 * /proc/self/cmdline. The constructor registers every option as required and parses at once.
 * ParseCmd later copies only the options given with a readable value into the install parameters
 * and fields, leaving the rest at their earlier values. The accessors copy shared fields under
 * their mutexes, and ReadDiskSpaceRequired turns the app detail JSON into a byte count, falling
 * back to a default on any unexpected shape.
 */
#include "src/global_config/global_config.h"

#include <fmt/format.h>


#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "platform/process/command_line.h"
#include "src/base/text/json.h"
#include "src/logger/file_logger.h"

GConfig* g_config = nullptr;

GConfig& GConfig::Instance() {
  // A function-local static is initialised once, even under concurrent first calls. g_config is
  // set inside that initialiser, so from then on it points at the same object.
  static GConfig* instance = [] {
    auto* c = new GConfig(ProcessArguments());  // kept to the end of the process
    g_config = c;
    return c;
  }();
  return *instance;
}

GConfig::GConfig(const std::vector<std::string>& args) {
  // Options must be registered before parsing. Because each one is registered as required, parse
  // records a need-option error for every option not given.
  RegisterOptions();
  parser.parse(args);  // errors are recorded in the parser and never used
}

void GConfig::RegisterOptions() {
  const std::string none;
  auto i32 = [&](const char* name) { parser.add(name, 0, none, true, int32_t{0}); };
  auto u64 = [&](const char* name) { parser.add(name, 0, none, true, uint64_t{0}); };
  auto text = [&](const char* name) { parser.add(name, 0, none, true, std::string()); };
  u64("force-channel");
  i32("mode");
  i32("pullup-type");
  i32("show-install-tips");
  i32("disable-self-update");
  i32("full-install");
  i32("auto-start-market");
  i32("client-type");
  i32("create-desktop-link");
  i32("create-start-menu-link");
  i32("engine-type");
  i32("install-action");
  i32("install-ui");
  i32("app-install-mode");
  i32("auto-authorize");
  i32("auto-continue-install");
  text("app-id");
  text("from-source");
  i32("from");
  text("download-directory");
  text("pseudo-protocol");
  text("sdk-product");
  text("window-config");
  i32("use-outer-resource");
  u64("parent-installer-window-handle");
  i32("window-top");
  i32("window-left");
}

void GConfig::ParseCmd() {
  // Each call below follows an exist check on a name registered with that type, so the optional it
  // dereferences is never empty.
  auto i32 = [this](const char* name) { return *parser.get<int32_t>(name); };
  auto text = [this](const char* name) { return *parser.get<std::string>(name); };
  auto& p = install_params;
  if (parser.exist("force-channel")) {
    uint64_t forced = *parser.get<uint64_t>("force-channel");
    MORVANE_LOG("[ForceChannel][Origin]:{} [Force]: {}", p.channel_id.value_or(0), forced);
    p.channel_id = forced;
  }
  if (parser.exist("pullup-type")) p.pullup_type = i32("pullup-type");
  if (parser.exist("mode")) p.install_mode = i32("mode");
  if (parser.exist("show-install-tips")) show_install_tips = i32("show-install-tips") != 0;
  if (parser.exist("disable-self-update")) disable_self_update = i32("disable-self-update") != 0;
  if (parser.exist("full-install")) full_install = i32("full-install") != 0;
  if (parser.exist("auto-start-market")) p.auto_start_market = i32("auto-start-market");
  if (parser.exist("client-type")) p.client_type = i32("client-type");
  if (parser.exist("create-desktop-link")) p.create_desktop_link = i32("create-desktop-link");
  if (parser.exist("create-start-menu-link"))
    p.create_start_menu_link = i32("create-start-menu-link");
  if (parser.exist("app-id")) p.app_id = text("app-id");
  // Only presence matters here: any readable integer, 0 included, sets the flag.
  if (parser.exist("app-install-mode")) ctrl_flags |= kCtrlShowProgress;
  if (parser.exist("pseudo-protocol")) p.client_pseudo_protocol = text("pseudo-protocol");
  if (parser.exist("auto-authorize")) p.auto_authorize = i32("auto-authorize");
  if (parser.exist("download-directory")) download_directory = text("download-directory");
  if (parser.exist("engine-type")) engine_type = i32("engine-type");
  if (parser.exist("install-action")) install_action = i32("install-action");
  if (parser.exist("install-ui")) install_ui = i32("install-ui");
  if (parser.exist("sdk-product")) sdk_product = text("sdk-product");
  if (parser.exist("window-config")) window_config = text("window-config");
  if (parser.exist("from")) from = i32("from");
  // Only the value 1 turns this on; 2 or any other value leaves it false.
  if (parser.exist("use-outer-resource")) use_outer_resource = i32("use-outer-resource") == 1;
  if (parser.exist("parent-installer-window-handle"))
    parent_installer_window_handle = *parser.get<uint64_t>("parent-installer-window-handle");
  if (parser.exist("window-top")) window_top = i32("window-top");
  if (parser.exist("window-left")) window_left = i32("window-left");
  MORVANE_LOG("[PullupType]: {} [InstallMode]: {}", p.pullup_type.value_or(0),
             p.install_mode.value_or(0));
}

std::string GetExperimentId() {
  GConfig& c = GConfig::Instance();
  // The copy is made while exp_id_mutex is held and returned after the lock is released.
  std::lock_guard lk(c.exp_id_mutex);
  return c.exp_id;
}

FailureDetails FailureDetailsCopy() {
  const GConfig& c = GConfig::Instance();
  // All eight fields are copied under one lock, so they come from the same moment rather than
  // being read one by one.
  std::lock_guard lk(c.failure_mutex);
  return {c.current_component, c.detail_code_0,  c.detail_code_1,   c.detail_code_2,
          c.detail_code_3,     c.error_message, c.error_message_1, c.error_message_2};
}

std::vector<std::string> ProcessArguments() {
  // The argument vector the process was started with: the parent split its Windows command
  // line with the Windows rules, so this is the argv a Windows program would see.
  std::string all;
  platform::ReadFileBytes(platform::WindowsPath("/proc/self/cmdline"), all);
  std::vector<std::string> args;
  size_t start = 0;
  // Each NUL ends an argument, and a final NUL adds no empty one: "a\0\0b\0" gives {"a", "", "b"}.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  // An unreadable or empty file still yields one empty argument. So args[0] always exists, and
  // parse never sees an empty vector.
  if (args.empty()) args.emplace_back();
  // The program as Windows names it: a host path becomes the drive path it lies in.
  if (!args[0].empty() && args[0][0] == '/') args[0] = platform::WindowsPath(args[0]);
  return args;
}

std::string ProcessCommandLine() { return platform::JoinCommandLine(ProcessArguments()); }

uint64_t ReadDiskSpaceRequired(const std::string& app_detail) {
  using json = nlohmann::json;
  try {
    json detail = base::ParseJson(app_detail);
    if (!detail.is_object()) return kDefaultDiskSpaceRequired;
    auto apps = detail.find("apps");
    // apps may be an array or an object. Null, any other type, or an empty one gives the default.
    if (apps == detail.end() || apps->is_null() || !(apps->is_array() || apps->is_object()) ||
        apps->empty())
      return kDefaultDiskSpaceRequired;
    const json& first = *apps->begin();  // first element, or the first member by key order
    if (!first.is_object()) return kDefaultDiskSpaceRequired;
    auto ext = first.find("ext_info");
    if (ext == first.end() || !ext->is_string()) return kDefaultDiskSpaceRequired;
    // ext_info is itself JSON text, so it is parsed a second time; anything either parse throws
    // ends in the catch below with the default.
    json inner = base::ParseJson(ext->get<std::string>());
    if (!inner.is_object()) return kDefaultDiskSpaceRequired;
    auto need = inner.find("disk_space_required");
    if (need == inner.end() || !need->is_number()) return kDefaultDiskSpaceRequired;
    if (need->is_number_float()) {
      double d = need->get<double>();
      // The test !(d >= 0) also rejects NaN, and 2^64 is the first value that does not fit. The
      // cast truncates: 1.5e9 gives 1500000000, and 10.9 gives 10.
      if (!(d >= 0) || d >= 18446744073709551616.0) return kDefaultDiskSpaceRequired;
      return static_cast<uint64_t>(d);
    }
    // A negative integer has no size; taken as bytes it would wrap to about 2^64.
    return base::JsonInteger<uint64_t>(*need).value_or(kDefaultDiskSpaceRequired);
  } catch (const std::exception&) {
    return kDefaultDiskSpaceRequired;
  }
}

std::string FormatDiskInfo(const DiskInfo& d) {
  auto yn = [](bool b) { return b ? "Y" : "N"; };
  return fmt::format("[Root:{}][Total:{}][Free:{}][System:{}][SSD:{}][USB:{}][Enough:{}]", d.root,
                     d.total_bytes, d.free_bytes, yn(d.system), yn(d.ssd), yn(d.usb),
                     yn(d.enough));
}

std::string FormatDiskList(const std::vector<DiskInfo>& disks) {
  std::string out;
  // Entries are joined with " | ", and an empty list gives an empty string.
  for (size_t i = 0; i < disks.size(); ++i) {
    if (i) out += " | ";
    out += FormatDiskInfo(disks[i]);
  }
  return out;
}
