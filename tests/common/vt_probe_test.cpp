/*
 * Tests cover reading the processor virtualization state through a kernel driver.
 * QueryVtStateByDriver installs a GET_VT kernel service for cpuinfo_signed.sys in the main client
 * folder, starts it and queries its device. It records the answer as VtState under the product's
 * HKLM key and removes the service again. Tests also cover the start-up helper that stores
 * HyperVState and VtState, and the simulated device and service contract. Elevation,
 * service-manager steps, the device's answer and step failures are all driven by fixture facts.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/device/device.h"
#include "platform/system/services.h"
#include "platform/system/token.h"
#include "src/base/registry/registry.h"
#include "src/common/virtualization/vt_driver_probe.h"
#include "src/product_env/product_env.h"
#include "tests/common/probe_fixture.h"

namespace {

using probe_tests::ProbeTest;

class VtDriverProbeTest : public ProbeTest {
 protected:
  // The driver path is fixed inside the main client component folder, the only place the probe
  // loads from.
  void SetUp() override {
    ProbeTest::SetUp();
    folder_ = ProductEnv::Instance().GetComponentDir(ComponentType::kMainClient, true);
    driver_ = platform::JoinPath(folder_, "cpuinfo_signed.sys");
  }
  // The image contents are irrelevant; only a regular file at the path is needed.
  void PlaceDriver() { ASSERT_EQ(platform::WriteFileBytes(driver_, "driver image"), 0u); }
  // A non-object fact means no GET_VT service is installed.
  nlohmann::json Service() const { return platform::FactAt("/services/GET_VT"); }
  std::optional<int64_t> VtState() const { return HklmQword(BaseKey(), "VtState"); }
  // Lets a test pre-seed a stored state, including -1.
  void StoreVtState(int64_t v) {
    base::WriteRegDword(platform::RegHive::kLocalMachine, BaseKey(), "VtState", static_cast<uint64_t>(v));
  }

  std::string folder_;
  std::string driver_;
};

// vt_enabled true gives 1 and false gives 0. Any other answer, including 0, or a failed request
// gives -1. The result is written to the registry in every case, and afterwards the service is
// gone and SeDebugPrivilege is not left enabled.
TEST_F(VtDriverProbeTest, DriverAnswerBecomesTheStateAndTheServiceIsRemoved) {
  PlaceDriver();
  struct Case {
    const char* name;
    nlohmann::json facts;
    int32_t state;
  } cases[] = {
      {"on", {{"vt_enabled", true}}, 1},
      {"off", {{"vt_enabled", false}}, 0},
      {"unknown answer", {{"answer", 0x1234}}, -1},
      {"zero answer", {{"answer", 0}}, -1},
      {"failed request", {{"fail_request", true}}, -1},
  };
  for (const auto& c : cases) {
    // Clearing the key lets each case start with nothing stored.
    base::DeleteRegKeyTree(platform::RegHive::kLocalMachine, BaseKey());
    Fact("/virtualization_driver", c.facts);
    VtDriverProbe probe;
    EXPECT_EQ(QueryVtStateByDriver(probe), c.state) << c.name;
    EXPECT_EQ(probe.state, c.state) << c.name;
    EXPECT_EQ(VtState(), c.state) << c.name;  // written also as -1 while nothing is known
    EXPECT_FALSE(Service().is_object()) << c.name;
    EXPECT_FALSE(platform::IsPrivilegeEnabled("SeDebugPrivilege")) << c.name;
  }
}

// A stored 0 or 1 survives a failed request, but a stored -1 is overwritten by any new result.
TEST_F(VtDriverProbeTest, AFailedProbeNeverReplacesAKnownState) {
  PlaceDriver();
  for (int64_t known : {0, 1}) {
    StoreVtState(known);
    Fact("/virtualization_driver", {{"fail_request", true}});
    VtDriverProbe probe;
    EXPECT_EQ(QueryVtStateByDriver(probe), -1);
    EXPECT_EQ(VtState(), known);
  }
  // A stored -1 is no knowledge: a new answer replaces it, and so does a new -1.
  StoreVtState(-1);
  Fact("/virtualization_driver", {{"vt_enabled", true}});
  VtDriverProbe probe;
  EXPECT_EQ(QueryVtStateByDriver(probe), 1);
  EXPECT_EQ(VtState(), 1);
}

// A failure before the device answers returns -1 and writes nothing, unlike a failed request after
// opening, which writes -1. service_left marks the cases where the service was already installed
// when the probe gave up.
TEST_F(VtDriverProbeTest, StepsThatFailBeforeTheDeviceAnswersWriteNothing) {
  struct Case {
    const char* name;
    const char* pointer;
    nlohmann::json value;
    bool service_left;  // installed (and maybe started) when the probe gave up
  } cases[] = {
      {"not elevated", "/elevated", false, false},
      {"manager", "/fail/open_service_manager", true, false},
      {"create", "/fail/create_service", true, false},
      {"start", "/fail/start_service", true, true},
      {"device", "/virtualization_driver/fail_open", true, true},
  };
  PlaceDriver();
  Fact("/virtualization_driver/vt_enabled", true);
  for (const auto& c : cases) {
    base::DeleteRegKeyTree(platform::RegHive::kLocalMachine, BaseKey());
    Fact(c.pointer, c.value);
    VtDriverProbe probe;
    EXPECT_EQ(QueryVtStateByDriver(probe), -1) << c.name;
    EXPECT_FALSE(VtState()) << c.name;
    EXPECT_EQ(Service().is_object(), c.service_left) << c.name;
    EXPECT_FALSE(platform::IsPrivilegeEnabled("SeDebugPrivilege")) << c.name;
    // Clearing the switch lets a fresh probe object remove the leftover service and succeed.
    Fact(c.pointer, nullptr);
    // The next probe removes what was left and succeeds.
    VtDriverProbe next;
    EXPECT_EQ(QueryVtStateByDriver(next), 1) << c.name;
    EXPECT_FALSE(Service().is_object()) << c.name;
  }
}

// A missing driver file, a symbolic link (even to a real file) and a directory at the driver's
// name all give -1 without installing a service.
TEST_F(VtDriverProbeTest, OnlyTheProductsOwnDriverFileIsLoaded) {
  Fact("/virtualization_driver/vt_enabled", true);
  VtDriverProbe missing;
  EXPECT_EQ(QueryVtStateByDriver(missing), -1);
  EXPECT_FALSE(Service().is_object());

  // A link at the driver's name is refused, even to a real file.
  const std::string elsewhere = "C:\\Users\\Public\\cpuinfo_signed.sys";
  platform::CreateDirectories(platform::ParentPath(elsewhere));
  ASSERT_EQ(platform::WriteFileBytes(elsewhere, "other image"), 0u);
  // The link is made on the host path backing the simulated machine.
  ASSERT_EQ(::symlink(platform::HostPath(elsewhere).c_str(), platform::HostPath(driver_).c_str()), 0);
  VtDriverProbe linked;
  EXPECT_EQ(QueryVtStateByDriver(linked), -1);
  EXPECT_FALSE(Service().is_object());
  EXPECT_FALSE(VtState());

  // A folder of that name is no driver either.
  platform::DeleteFileAt(driver_);
  platform::CreateDirectoryOne(driver_);
  VtDriverProbe folder;
  EXPECT_EQ(QueryVtStateByDriver(folder), -1);
  EXPECT_FALSE(Service().is_object());
}

// An existing service pointing at another image is deleted and recreated. If deletion fails,
// creation reports that the service exists and the running one is used. A creation failure of 997
// is treated the same way: with no service to open the probe gives -1, and a stopped service with
// the right image is opened, started and answers 1.
TEST_F(VtDriverProbeTest, LeftOverOrExistingServiceIsReplacedOrReused) {
  PlaceDriver();
  Fact("/virtualization_driver/vt_enabled", true);
  // Left over from an earlier run, pointing elsewhere: removed and made afresh.
  Fact("/services/GET_VT", {{"state", "running"}, {"type", "kernel_driver"}, {"image_path", "C:\\old.sys"}});
  VtDriverProbe first;
  EXPECT_EQ(QueryVtStateByDriver(first), 1);
  EXPECT_FALSE(Service().is_object());

  // When it cannot be removed, creating reports it exists; the running service is used.
  Fact("/services/GET_VT", {{"state", "running"}, {"type", "kernel_driver"}, {"image_path", driver_}});
  Fact("/fail/delete_service", true);
  VtDriverProbe second;
  EXPECT_EQ(QueryVtStateByDriver(second), 1);
  EXPECT_EQ(VtState(), 1);

  // Creation reporting the operation as pending is taken as "exists" too.
  Fact("/fail/delete_service", nullptr);
  Fact("/services/GET_VT", nullptr);
  Fact("/fail/create_service", 997);
  VtDriverProbe pending;
  EXPECT_EQ(QueryVtStateByDriver(pending), -1);  // nothing to open
  Fact("/services/GET_VT", {{"state", "stopped"}, {"type", "kernel_driver"}, {"image_path", driver_}});
  Fact("/fail/delete_service", true);
  VtDriverProbe opened;
  EXPECT_EQ(QueryVtStateByDriver(opened), 1);
}

// A probe object caches its first result, failure included, so later calls ignore changed facts.
// Six threads on a fresh object all receive 1; each slot starts at -3, so an unwritten answer
// fails the check. GetVtDriverProbe always returns the same instance.
TEST_F(VtDriverProbeTest, TheProbeRunsOncePerProcessAndCallersWaitForIt) {
  PlaceDriver();
  Fact("/fail/open_service_manager", true);
  VtDriverProbe probe;
  EXPECT_EQ(QueryVtStateByDriver(probe), -1);
  // Whatever changes, the cached failure is the answer, without another probe.
  Fact("/fail/open_service_manager", nullptr);
  Fact("/virtualization_driver/vt_enabled", true);
  Fact("/fail/create_service", true);
  EXPECT_EQ(QueryVtStateByDriver(probe), -1);
  Fact("/fail/create_service", nullptr);

  VtDriverProbe shared;
  std::vector<int32_t> answers(6, -3);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < answers.size(); ++i)
    threads.emplace_back([&, i] { answers[i] = QueryVtStateByDriver(shared); });
  for (auto& t : threads) t.join();
  for (int32_t a : answers) EXPECT_EQ(a, 1);
  EXPECT_EQ(&GetVtDriverProbe(), &GetVtDriverProbe());
}

// The start-up probe thread's values, each case in a process of its own (the processor
// facts are read once per process).
TEST_F(VtDriverProbeTest, StartupProbeStoresHyperVAndVtStates) {
  // The helper runs as the main client executable.
  const std::string helper = Place("tests/common/probes_helper", "C:\\Program Files\\Veltrix\\Morvane\\Morvane.exe");
  struct Case {
    const char* name;
    nlohmann::json facts;
    std::optional<int64_t> hyperv, vt;
  } cases[] = {
      {"windows 7", {{"os", {{"major", 6}, {"minor", 1}}}, {"hyperv_enabled", true}}, std::nullopt, std::nullopt},
      {"hyper-v", {{"hyperv_enabled", true}, {"processor", {{"vendor", "VendorX"}}}}, 1, 1},
      {"unknown vendor", {{"hyperv_enabled", false}, {"processor", {{"vendor", "VendorX"}}}}, 0, std::nullopt},
      {"capable and on",
       {{"hyperv_enabled", false},
        {"processor", {{"vendor", "GenuineIntel"}, {"virtualization_capable", true}, {"virtualization_firmware_enabled", true}}}},
       0, 1},
      {"capable, off in firmware",
       {{"hyperv_enabled", false},
        {"processor", {{"vendor", "AuthenticAMD"}, {"virtualization_capable", true}, {"virtualization_firmware_enabled", false}}}},
       0, 0},
      {"not capable",
       {{"hyperv_enabled", false},
        {"processor", {{"vendor", "GenuineIntel"}, {"virtualization_capable", false}, {"virtualization_firmware_enabled", true}}}},
       0, 0},
  };
  for (const auto& c : cases) {
    base::DeleteRegKeyTree(platform::RegHive::kLocalMachine, BaseKey());
    // Each case starts from OS 10.0 and an empty processor fact, then each top-level key of the
    // case overrides the fact of the same name.
    Fact("/os", {{"major", 10}, {"minor", 0}, {"build", 19045}});
    Fact("/processor", nlohmann::json::object());
    for (auto it = c.facts.begin(); it != c.facts.end(); ++it) Fact("/" + it.key(), it.value());
    ASSERT_TRUE(RunHelper(helper, {"vt-states"}).is_object()) << c.name;
    EXPECT_EQ(HklmQword(BaseKey(), "HyperVState"), c.hyperv) << c.name;
    EXPECT_EQ(HklmQword(BaseKey(), "VtState"), c.vt) << c.name;
  }
}

// The service name is case-insensitive (creating it in lower case reports it exists), and so is
// the device name. Starting without an image file gives 2, and a second start reports already
// running. The device opens only while the service runs, and only the 4-byte request word with its
// control code returns a 4-byte answer. A wrong word gives 87, another control code gives 1, and a
// short input gives 122. After stop and delete, opening the device gives 2 again and opening the
// service reports it does not exist.
TEST(DriverDevice, AnswersOnlyWhileTheDriverRunsAndOnlyItsOwnRequest) {
  testing_support::ScopedMachineRoot machine;
  ProductEnv::Instance().Init("Morvane");
  platform::Device device;
  EXPECT_EQ(platform::OpenDevice("\\\\.\\InfoDriver", platform::kGenericRead, 0, &device), 2u);
  const std::string image = "C:\\drivers\\cpuinfo_signed.sys";
  platform::CreateDirectories("C:\\drivers");
  ASSERT_EQ(platform::CreateKernelDriverService("GET_VT", "GET_VT", image), 0u);
  EXPECT_EQ(platform::CreateKernelDriverService("get_vt", "GET_VT", image), platform::kErrorServiceExists);
  EXPECT_EQ(platform::StartService("GET_VT"), 2u);  // no image file yet
  ASSERT_EQ(platform::WriteFileBytes(image, "x"), 0u);
  ASSERT_EQ(platform::StartService("GET_VT"), 0u);
  EXPECT_EQ(platform::StartService("GET_VT"), platform::kErrorServiceAlreadyRunning);
  ASSERT_EQ(platform::OpenDevice("\\\\.\\infodriver", platform::kGenericRead, 0, &device), 0u);
  ASSERT_TRUE(platform::SetFact("/virtualization_driver/vt_enabled", false));
  std::string word("\x56\x54\x51\x31", 4), out;
  EXPECT_EQ(platform::DeviceIoControl(device, platform::kIoctlInfoDriverQuery, word, 4, &out), 0u);
  EXPECT_EQ(out, std::string("\x00\x10\x00\x00", 4));
  EXPECT_EQ(platform::DeviceIoControl(device, platform::kIoctlInfoDriverQuery, "abcd", 4, &out), 87u);
  EXPECT_EQ(platform::DeviceIoControl(device, 0x222004, word, 4, &out), 1u);
  EXPECT_EQ(platform::DeviceIoControl(device, platform::kIoctlInfoDriverQuery, word, 2, &out), 122u);
  ASSERT_EQ(platform::StopService("GET_VT"), 0u);
  EXPECT_EQ(platform::OpenDevice("\\\\.\\InfoDriver", platform::kGenericRead, 0, &device), 2u);
  EXPECT_EQ(platform::DeleteService("GET_VT"), 0u);
  EXPECT_EQ(platform::OpenService("GET_VT"), platform::kErrorServiceDoesNotExist);
}

}  // namespace
