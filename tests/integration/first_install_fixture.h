// The fixture of whole first installs: the real installer on a fresh simulated machine
// against the real back-end service, with two components (store and engine) made by the 7z
// program, each with a Setup.exe stand-in that records its start and puts its programs in
// place.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/backend_peer.h"
#include "tests/support/machine_fixture.h"

namespace integration {

inline constexpr const char* kProductKey = "SOFTWARE\\Veltrix\\Morvane";
inline constexpr const char* kProductVersion = "3.0.91.0";
// The stamp of the installers these tests run.
extern const char* const kFirstInstallStamp;

// True while a process runs a program below `host_folder`.
bool ProgramRunsFrom(const std::string& host_folder);

class FirstInstall : public testing_support::MachineTest {
 protected:
  void SetUp() override { Start({}); }
  // The service with these options (the archives are added); a newer installer when named.
  void Start(testing_support::BackendPeer::Options options);
  void TearDown() override;

  // "<name>.7z" with `files` and a Setup.exe stand-in that records its start and does what
  // `setup` says (programs it places, each a stand-in that records its start; registry values).
  // `payload_bytes` of incompressible data make the archive that much larger.
  void MakeComponent(const std::string& name, const std::vector<std::string>& files, nlohmann::json setup,
                     size_t payload_bytes = 0);
  // The recorded starts of `program` (its file name), in order.
  std::vector<nlohmann::json> Starts(const std::string& program) const;
  // Runs the installer (a Windows path) silently for the engine and reads its log.
  int Run(const std::string& exe);

  // Read by Start: incompressible bytes in the store's archive (a download that lasts), and
  // more settings of the engine's Setup.exe stand-in (e.g. "wait_file").
  size_t store_payload_bytes_ = 0;
  nlohmann::json engine_setup_ = nlohmann::json::object();

  std::string work_, archives_, records_, log_;
  std::unique_ptr<testing_support::BackendPeer> peer_;
};

}  // namespace integration
