// The fixture of whole first installs: the real installer on a fresh simulated machine
// against the real back-end service, with two components (store and engine) made by the 7z
// program, each with a Setup.exe stand-in that records its start and puts its programs in
// place, and the real report collector, which decrypts, decodes and records every event the
// installer uploads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/report_sdk/collector_fixture.h"
#include "tests/support/backend_peer.h"
#include "tests/support/machine_fixture.h"

namespace integration {

inline constexpr const char* kProductKey = "SOFTWARE\\Veltrix\\Morvane";
inline constexpr const char* kProductVersion = "3.0.91.0";
// The stamp of the installers these tests run.
extern const char* const kFirstInstallStamp;

// What a run leaves on the machine whose root is `machine_host`: every value under the
// product's registry keys, its uninstall entry and URL class, and the files (relative path,
// size) of the product's folders, the desktop, the Start menu and the further `folders` (paths
// below drive C, e.g. "/Games"), all relative to the machine root. Values that differ between
// any two runs (device ids, times, counters of messaging and start-up probes) are left out.
std::map<std::string, std::string> ProductSnapshot(const std::string& machine_host,
                                                   const std::vector<std::string>& folders = {});

// True while a process runs a program below `host_folder`.
bool ProgramRunsFrom(const std::string& host_folder);

class FirstInstall : public testing_support::MachineTest {
 protected:
  void SetUp() override { Start({}); }
  // The service with these options (the archives are added); a newer installer when named.
  void Start(testing_support::BackendPeer::Options options);
  // In place of Start: the service asks for a newer installer, the product's stand-in, which
  // never takes the installation (its start recorded with the others), so a run watches it as
  // one still starting: its answer is due after 300 ms, its start-up bound is 30 s. The host
  // folder a run downloads it to; TearDown ends what still runs from there.
  std::string StartWithAStartingNewerInstaller();
  void TearDown() override;
  // The store and the engine, made for the current machine (the store's setup places its
  // programs by host path) and listed in this order.
  void MakeProductComponents();
  // Makes `machine` (a second simulated machine, made current by its construction) the one
  // the service, the collector and the components serve.
  void UseMachine(testing_support::ScopedMachineRoot& machine);

  // "<name>.7z" with `files` and a Setup.exe stand-in that records its start and does what
  // `setup` says (programs it places, each a stand-in that records its start; registry values;
  // "exit_code"); `payload_bytes` of incompressible data make the archive that much larger.
  // Making a component again replaces its archive.
  void MakeComponent(const std::string& name, const std::vector<std::string>& files, nlohmann::json setup,
                     size_t payload_bytes = 0);
  // The service's component list (components.json: name, type, version; size, md5 and url
  // are filled in from the archives unless given), read at every request. Start writes the
  // store (type 1) and the engine (type 2), in this order.
  void WriteComponentList(const nlohmann::json& components);
  // The recorded starts of `program` (its file name), in order.
  std::vector<nlohmann::json> Starts(const std::string& program) const;
  // The recorded starts of `program` once there are `count` of them, waiting up to `limit`:
  // a program the installer starts without waiting for it (the store it hands over to) may
  // record its start after the installer has left. Fewer than `count` means they did not come.
  std::vector<nlohmann::json> WaitStarts(const std::string& program, size_t count,
                                         std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // Runs the installer (a Windows path) silently for the engine and reads its log.
  int Run(const std::string& exe);

  // The product's folder (a Windows path): the store's setup puts the store's programs below
  // it, where the installer looks for them; set before Start when the run installs elsewhere.
  std::string install_root_ = "C:\\Program Files\\Veltrix\\Morvane";

  // The events at the collector of the installer processes started since the last Run()
  // began (a self-update's newer installer is a process of its own), each process's events
  // in the order they were reported ("seq"), the processes in the order they began. A process
  // counts once it is whole: its closing installer-run stage and every event it reported
  // before that have arrived. Waits up to `limit` for `processes` of them; fewer means they
  // did not all arrive.
  std::vector<std::vector<nlohmann::json>> WaitRunEvents(size_t processes,
                                                          std::chrono::seconds limit = std::chrono::seconds(120));
  // The events of the one process of the last Run(); empty (and a failure) when they did not
  // all arrive.
  std::vector<nlohmann::json> RunEvents();

  // Read by Start: incompressible bytes in the store's archive (a download that lasts), and
  // more settings of the engine's Setup.exe stand-in (e.g. "wait_file").
  size_t store_payload_bytes_ = 0;
  nlohmann::json engine_setup_ = nlohmann::json::object();

  // Set by a test that kills installers at any moment, reporting ones included: the
  // collector's decode errors of the uploads they cut short are then expected.
  bool uploads_cut_by_kills_ = false;

  std::string work_, archives_, records_, log_;
  std::unique_ptr<testing_support::BackendPeer> peer_;
  std::unique_ptr<report_test::Collector> collector_;

 private:
  // Processes are told apart by their request key, made anew by every process.
  std::set<std::string> keys_before_run_;
  std::string starting_newer_folder_;  // set by StartWithAStartingNewerInstaller
};

}  // namespace integration
