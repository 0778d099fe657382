/*
 * Tests GPU facts that GraphicInfoDetector loads from registry values under EnvKey()\GraphicInfo,
 * in two program subkeys, each read from the current-user hive first and then the local machine.
 * The fixture writes string and DWORD values into either hive and subkey before a detector is
 * built. One table test checks ClassifyGpuVendorName, which maps vendor and renderer text to a
 * vendor class. Other tests cover defaults, fallback value by value, and the process-wide instance
 * that loads once.
 */
#include <gtest/gtest.h>

#include "src/base/registry/registry.h"
#include "src/common/graphics/graphic_info_detector.h"
#include "tests/common/probe_fixture.h"

namespace {

using platform::RegHive;
using probe_tests::ProbeTest;

class GraphicsTest : public ProbeTest {
 protected:
  // dxdiag chooses which of the two program subkeys a value is written under; the detector reads
  // different values from each.
  std::string Key(bool dxdiag) const {
    return EnvKey() + "\\GraphicInfo\\" + (dxdiag ? "dxdiag.exe" : "MorvaneAssistant.exe");
  }
  // ASSERT inside a helper that returns void ends only the helper, so the calling test keeps
  // running after a failed write.
  void Text(RegHive hive, bool dxdiag, const std::string& name, const std::string& value) {
    ASSERT_TRUE(base::WriteRegString(hive, Key(dxdiag), name, value));
  }
  void Number(RegHive hive, bool dxdiag, const std::string& name, uint64_t value) {
    ASSERT_TRUE(base::WriteRegDword(hive, Key(dxdiag), name, value));
  }
};

// Either the vendor or the renderer text can decide the class. "ATI" counts only as a whole word,
// and matching is case-sensitive, so lowercase "intel" stays UNKNOWN.
TEST(GpuVendorName, ClassificationTable) {
  struct Case {
    const char* vendor;
    const char* renderer;
    const char* expected;
  } cases[] = {
      {"NVIDIA Corporation", "AMD Radeon", "NVIDIA"},
      {"ATI Technologies Inc.", "Radeon HD 5450", "AMD"},
      {"ATI Technologies Inc.", "Generic", "AMD"},
      {"Vendor", "ATI/FireGL", "AMD"},
      {"Advanced Micro Devices, Inc.", "AMD Radeon(TM) Graphics", "AMD"},
      {"Unknown Co", "Radeon RX 580", "AMD"},
      {"Intel", "Intel(R) UHD Graphics 630", "Intel"},
      {"Qualcomm", "Adreno 690", "Qualcomm"},
      {"microsoft corporation", "GDI Generic", "Microsoft"},
      {"Google Inc.", "ANGLE (SwiftShader)", "UNKNOWN"},
      {"", "", "UNKNOWN"},
      // "ATI" inside a longer word is no vendor name.
      {"INNOVATION LABS", "GENERIC RENDERER", "UNKNOWN"},
      {"VMware", "SVGA3D; build: RELEASE; LLVM; CORPORATION", "UNKNOWN"},
      {"ATIX", "", "UNKNOWN"},
      {"intel", "uhd", "UNKNOWN"},  // the names compare with their case
  };
  for (const auto& c : cases)
    EXPECT_EQ(ClassifyGpuVendorName(c.vendor, c.renderer), c.expected) << c.vendor << " / " << c.renderer;
}

// With no values stored, texts are empty, versions are 0, the class is UNKNOWN and the card count
// defaults to 1. The record is neither complete nor ready.
TEST_F(GraphicsTest, NothingStoredGivesEmptyFactsOneCardAndAnIncompleteRecord) {
  GraphicInfoDetector d;
  EXPECT_EQ(d.OpenglVendor, "");
  EXPECT_EQ(d.OpenglRenderer, "");
  EXPECT_EQ(d.OpenglVersion, "");  // "0.0.0" only before loading
  EXPECT_EQ(d.opengl_major_version, 0);
  EXPECT_EQ(d.opengl_minor_version, 0);
  EXPECT_EQ(d.vendor_class, "UNKNOWN");
  EXPECT_EQ(d.OpenglDriverVersion, "");
  EXPECT_EQ(d.SecondGCRenderer, "");
  EXPECT_EQ(d.GraphicCardCount, 1);
  EXPECT_FALSE(d.complete());
  EXPECT_FALSE(d.ready());
}

// Each value falls back on its own. A user value wins (NVIDIA over Intel), but an empty user
// string or a user DWORD of 0 falls back to the machine's value.
TEST_F(GraphicsTest, EachValueFallsBackFromTheUserToTheMachineOnItsOwn) {
  Text(RegHive::kCurrentUser, false, "OpenglVendor", "NVIDIA Corporation");
  Text(RegHive::kLocalMachine, false, "OpenglVendor", "Intel");
  Text(RegHive::kLocalMachine, false, "OpenglRenderer", "GeForce RTX 3060/PCIe/SSE2");
  Text(RegHive::kCurrentUser, false, "OpenglVersion", "");
  Text(RegHive::kLocalMachine, false, "OpenglVersion", "4.6.0 NVIDIA 546.33");
  Number(RegHive::kCurrentUser, false, "OpenglMajorVersion", 0);
  Number(RegHive::kLocalMachine, false, "OpenglMajorVersion", 4);
  Number(RegHive::kCurrentUser, false, "OpenglMinorVersion", 6);
  Text(RegHive::kLocalMachine, true, "OpenglDriverVersion", "31.0.15.4633");
  Text(RegHive::kCurrentUser, true, "OpenglDriverPublishDate", "2023-11-30");
  Text(RegHive::kCurrentUser, true, "SecondGCVendor", "Intel");
  Text(RegHive::kCurrentUser, true, "SecondGCRenderer", "Intel(R) UHD Graphics 770");
  Text(RegHive::kLocalMachine, true, "SecondGCDriverVersion", "31.0.101.4502");
  Text(RegHive::kLocalMachine, true, "SecondGCDriverPublishDate", "2023-06-01");
  Number(RegHive::kLocalMachine, true, "GraphicCardCount", 2);
  // A value under the other program's key is not read.
  Text(RegHive::kCurrentUser, true, "OpenglVendor", "AMD");

  GraphicInfoDetector d;
  EXPECT_EQ(d.OpenglVendor, "NVIDIA Corporation");
  EXPECT_EQ(d.OpenglRenderer, "GeForce RTX 3060/PCIe/SSE2");
  EXPECT_EQ(d.OpenglVersion, "4.6.0 NVIDIA 546.33");
  EXPECT_EQ(d.opengl_major_version, 4);
  EXPECT_EQ(d.opengl_minor_version, 6);
  // The class is taken from the user's vendor text, not the machine's Intel.
  EXPECT_EQ(d.vendor_class, "NVIDIA");
  EXPECT_EQ(d.OpenglDriverVersion, "31.0.15.4633");
  EXPECT_EQ(d.OpenglDriverPublishDate, "2023-11-30");
  EXPECT_EQ(d.SecondGCVendor, "Intel");
  EXPECT_EQ(d.SecondGCRenderer, "Intel(R) UHD Graphics 770");
  EXPECT_EQ(d.SecondGCDriverVersion, "31.0.101.4502");
  EXPECT_EQ(d.SecondGCDriverPublishDate, "2023-06-01");
  EXPECT_EQ(d.GraphicCardCount, 2);
  // complete is true once every value has been found somewhere.
  EXPECT_TRUE(d.complete());
}

// Instance is one object per process that reads the registry once. A later registry change is not
// seen, while WaitOpenglInfo followed by UpdateOpenglInfo sets ready.
TEST_F(GraphicsTest, ProcessRecordIsMarkedReadyOnceAndKeepsItsValues) {
  Text(RegHive::kLocalMachine, false, "OpenglVersion", "4.5");
  GraphicInfoDetector& d = GraphicInfoDetector::Instance();
  EXPECT_EQ(&d, &GraphicInfoDetector::Instance());
  EXPECT_EQ(d.OpenglVersion, "4.5");
  EXPECT_FALSE(d.ready());
  Text(RegHive::kLocalMachine, false, "OpenglVersion", "4.6");
  d.WaitOpenglInfo();
  d.UpdateOpenglInfo();
  EXPECT_TRUE(d.ready());
  EXPECT_EQ(GraphicInfoDetector::Instance().OpenglVersion, "4.5");  // loaded once per process
}

}  // namespace
