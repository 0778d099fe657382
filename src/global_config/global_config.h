// The process-wide configuration of the installer.
//
// One GConfig is built before the entry point (its constructor sets the defaults, registers
// the 27 command-line options and parses the process command line) and lives until the
// process ends; `GConfig::Init` then fills it during start-up: the installer parameters
// from the stamped trailer or a continue-install task merged with "from-source", the
// default folders and the disk list, the given options, the request id and the installer
// version. Afterwards the front ends and jobs read and write single members directly and
// without a lock from any thread; only `exp_id` is guarded, by `exp_id_mutex`, the job's
// failure details by `failure_mutex`, and the result code `error_code` is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/global_config/cmdline.h"
#include "src/global_config/install_params.h"
#include "src/machine_facts/machine_facts.h"

struct CarouselImage {
  int32_t state = 0;  // 0 not downloaded
  std::string url;
  std::string local_path;
};

// Bits of `ctrl_flags`.
constexpr uint32_t kCtrlRequestEnvTest = 1;   // is_request_envtest
constexpr uint32_t kCtrlRelateEngine = 2;     // is_relate_engine
constexpr uint32_t kCtrlShowProgress = 4;     // is_show_progress
constexpr uint32_t kCtrlUninstallOnFail = 8;

constexpr uint64_t kDefaultDiskSpaceRequired = 21474836480ull;  // 20 GiB

class GConfig {
 public:
  // The process-wide instance, built from the process command line on first use (the
  // executable's static initialiser makes that happen before the entry point).
  static GConfig& Instance();

  // A configuration parsing the given argument vector (argv[0] is the program). Tests and
  // the process-wide instance use it.
  explicit GConfig(const std::vector<std::string>& args);
  GConfig(const GConfig&) = delete;
  GConfig& operator=(const GConfig&) = delete;

  // Start-up: parameters, folders, options, request id, version. Always true; a start to
  // continue an installation without a usable task is told by `continue_task_unusable`.
  bool Init();
  // On a machine without the product: "ChannelId" and "InstallSource" of this run under the
  // product's key. Start-up calls it only once the single-instance check has passed, so an
  // installer refused beside a running one never records its own values.
  void RecordInstallSource();

  // Parameters from the continue-install task or the trailer behind `self_path` (the running
  // executable when empty), merged with "from-source". False only when a continue-install
  // was asked for and no usable task exists (none, a count other than 1 or 2, parameters
  // that are not an install JSON object of the declared types); the task and the Run value
  // are then removed and `continue_task_unusable` is set.
  bool InitInstallConfig(const std::string& self_path = std::string());
  void ReadInstallConfig(const std::string& self_path = std::string());
  void InitDefaultDirectory();
  void BuildDiskList();
  void ParseCmd();
  // A pseudo-protocol URL (stamped, from a task or an option) is handed to the store only
  // when it is of the product's own scheme "morvane://"; any other is dropped here.
  void DropForeignPseudoProtocol();
  void InitRid();

  InstallParams install_params;
  uint32_t ctrl_flags = 0;
  uint32_t continue_count = 0;
  // Started to continue an installation, but no usable task was found: start-up ends the run
  // before anything of the product is touched.
  bool continue_task_unusable = false;
  int32_t from = 0;
  cmdline::parser parser;
  bool full_install = false;
  bool disable_self_update = false;
  bool show_install_tips = false;
  bool use_outer_resource = false;
  uint64_t parent_installer_window_handle = 0;
  std::optional<int32_t> window_top;
  std::optional<int32_t> window_left;
  // The result code (an InstErrorCode): written by the job's worker and the front end's stop
  // sequence on other threads, so it is atomic.
  std::atomic<int32_t> error_code{0};
  // The job's failure details (detail codes, messages, the component at hand): the job's
  // steps write them on the worker while a stop that gave up waiting reports them from
  // another thread, so writers hold `failure_mutex` and other threads read a copy
  // (`FailureDetailsCopy`). The worker may read them without the lock.
  mutable std::mutex failure_mutex;
  int64_t detail_code_0 = 0;
  int64_t detail_code_1 = 0;
  int64_t detail_code_2 = 0;
  int64_t detail_code_3 = 0;
  std::string error_message;
  std::string error_message_1;
  std::string error_message_2;
  std::string current_component;
  std::string download_directory;
  std::string install_directory;
  std::string data_directory;
  std::vector<DiskInfo> disk_info_list;
  uint64_t disk_space_required = kDefaultDiskSpaceRequired;
  bool authorized = false;
  std::vector<CarouselImage> carousel_images;
  bool desktop_link_touched = false;
  std::string sdk_product;
  int32_t install_ui = 0;
  int32_t engine_type = 0;
  int32_t install_action = 0;
  std::string exp_id;
  std::string install_source;
  std::string from_source;
  std::string rid;
  int32_t disk_strategy = -1;
  int64_t install_elapsed = 0;
  int64_t install_start_time = 0;
  std::string window_config;
  std::mutex exp_id_mutex;
  bool app_from_caller = false;
  std::string app_detail;

 private:
  void RegisterOptions();
};

// The process-wide configuration (GConfig::Instance()).
inline GConfig& Config() { return GConfig::Instance(); }

// The process-wide pointer, set together with the instance.
extern GConfig* g_config;

// Copy of `exp_id` taken under its mutex.
std::string GetExperimentId();

// The job's failure details as one value.
struct FailureDetails {
  std::string current_component;
  int64_t detail_code_0 = 0;
  int64_t detail_code_1 = 0;
  int64_t detail_code_2 = 0;
  int64_t detail_code_3 = 0;
  std::string error_message;
  std::string error_message_1;
  std::string error_message_2;
};
// A consistent copy of the failure details, taken under `failure_mutex`.
FailureDetails FailureDetailsCopy();

// The process's own argument vector and its Windows command line (arguments quoted the way
// the product's programs split them).
std::vector<std::string> ProcessArguments();
std::string ProcessCommandLine();

uint64_t ReadDiskSpaceRequired(const std::string& app_detail);
std::string FormatDiskInfo(const DiskInfo& disk);
std::string FormatDiskList(const std::vector<DiskInfo>& disks);

// Parameter area behind the installer: the last 40 bytes are the trailer (LE16 magic
// 0x0EF4, LE32 length N, 32 hex digits of the MD5 of the N bytes before the trailer, a zero
// byte, a byte 1). Reads only inside the file; every failure gives the log text the
// installer writes for it.
struct TrailerReadResult {
  std::optional<std::string> text;  // the install JSON, up to the area's first zero byte
  std::string failure;              // the log line when `text` is empty
};
TrailerReadResult ReadInstallTrailer(const std::string& windows_path);
