// Every input the codec fuzzer ever crashed on (fuzz/regressions) and its seed corpus run
// through all the codec's readers in the ordinary and the sanitizer builds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fuzz/codec_fuzz_entry.h"
#include "tests/support/machine_fixture.h"

namespace {

TEST(ReportCodecFuzzRegressions, SavedInputsRunCleanly) {
  size_t files = 0;
  for (const char* folder : {"/fuzz/regressions", "/fuzz/corpus"}) {
    std::filesystem::path dir = testing_support::SourceDir() + folder;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      std::string data = ss.str();
      SCOPED_TRACE(entry.path().string());
      EXPECT_EQ(report_fuzz::RunCodecReaders(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0);
      // Every prefix too: the readers must stop at the end of whatever they are given.
      for (size_t n = 0; n < data.size() && n < 600; ++n)
        report_fuzz::RunCodecReaders(reinterpret_cast<const uint8_t*>(data.data()), n);
      ++files;
    }
  }
  EXPECT_GE(files, 5u);
}

}  // namespace
