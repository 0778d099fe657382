// The report SDK's debug log: line format, start and end lines, rotation, threads, and
// silence once logging is disabled.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/thread.h"
#include "report_sdk/src/report/utils/log/log.h"
#include "tests/support/machine_fixture.h"

namespace {

using namespace Tolvex;

// The result of the read is not checked, so any text that was read is split at newlines, without
// the newline characters.
std::vector<std::string> Lines(const std::string& path) {
  std::string text;
  platform::ReadFileBytes(path, text);
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// TearDown resets the global logger with an empty path so that a logger started by one test does
// not carry over into the next.
class ReportLogTest : public testing_support::MachineTest {
 protected:
  void SetUp() override { platform::CreateDirectories("C:\\app"); }
  void TearDown() override { Tolvex::testing::ResetLogger(""); }
  const std::string path_ = "C:\\app\\tolvex_report.log";
};

// The inner scope destroys the logger so its End line is written before the file is read. The four
// lines are Start, the two writes and End, and only the base name of each source path appears,
// whether it uses backslashes or slashes.
TEST_F(ReportLogTest, LinesHaveTheirFormatBetweenStartAndEnd) {
  {
    Logger logger(path_);
    logger.Write(kLogError, "C:\\src\\report\\storage.cpp", "RequestStorage::Init", 42, 7, "db init error:x");
    logger.Write(kLogWarn, "/src/report/transport_mgr.cpp", "TransportMgr::Run", 9, 8, "w");
  }
  auto lines = Lines(path_);
  ASSERT_EQ(lines.size(), 4u);
  std::regex start(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} \[tid=\d+\]\[Info\]\[log\.cpp:Tolvex::Logger::Start@:\d+\] Start\.\.\.$)");
  EXPECT_TRUE(std::regex_match(lines[0], start)) << lines[0];
  std::regex error(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} \[tid=7\]\[Error\]\[storage\.cpp:RequestStorage::Init@:42\] db init error:x$)");
  EXPECT_TRUE(std::regex_match(lines[1], error)) << lines[1];
  EXPECT_NE(lines[2].find("[tid=8][Warn][transport_mgr.cpp:TransportMgr::Run@:9] w"), std::string::npos);
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} End\.\.\.$)"))) << lines[3];
}

// A log whose writer thread the system cannot give writes one line saying so, at once, and
// takes no more lines (nothing would ever write them).
TEST_F(ReportLogTest, WithoutItsWriterThreadOneLineSaysSoAndLaterLinesAreDropped) {
  {
    // Makes starting the thread named "report.log_writer" fail; the expected text is the system
    // message for that failure.
    platform::ScopedThreadStartFailure refuse("report.log_writer");
    Logger logger(path_);
    logger.Write(kLogInfo, "f.cpp", "F", 1, 1, "dropped");
  }
  auto lines = Lines(path_);
  ASSERT_EQ(lines.size(), 1u);
  std::regex why(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} \[tid=\d+\]\[Error\]\[log\.cpp:Tolvex::Logger::Start@:\d+\] )"
                 R"(log writer thread not started: Resource temporarily unavailable$)");
  EXPECT_TRUE(std::regex_match(lines[0], why)) << lines[0];
}

// A backup is seeded first so that the test can show rotation replaced it. With 200 lines of more
// than 100 bytes each, over 20,000 bytes go to a 4096-byte log, so rotation must happen; the
// pauses every 20 lines let the writer handle the lines in several batches.
TEST_F(ReportLogTest, RotatesPastTheLimitReplacingTheOldBackup) {
  platform::WriteFileBytes(path_ + ".bak", "old backup");
  {
    Logger logger(path_, 4096);
    for (int i = 0; i < 200; ++i) {
      // The letter cycles 'a' through 'z', so each line's text can be told apart.
      logger.Write(kLogInfo, "f.cpp", "F", i, 1, std::string(100, 'a' + i % 26));
      if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::string bak;
  ASSERT_EQ(platform::ReadFileBytes(path_ + ".bak", bak), 0u);
  EXPECT_NE(bak, "old backup");
  EXPECT_GT(bak.size(), 4096u);
  // The check runs after each batch and once more at the end, so what is left in the log
  // (if anything) is below the limit.
  if (auto size = platform::FileSize(path_)) {
    EXPECT_LE(*size, 4096u);
  }
}

TEST_F(ReportLogTest, LinesFromManyThreadsAreNeverInterleaved) {
  {
    Logger logger(path_);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i)
          logger.Write(kLogInfo, "x.cpp", "X", i, static_cast<uint32_t>(t), std::string(300, static_cast<char>('A' + t)));
      });
    for (auto& th : threads) th.join();
  }
  auto lines = Lines(path_);
  // 8 threads times 200 lines, plus the Start and End lines, gives 1602 lines.
  ASSERT_EQ(lines.size(), 8u * 200u + 2u);
  // Skips the Start and End lines; the text after the "] " that follows "@:" must be 300 copies of
  // a single letter.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    auto pos = lines[i].find("@:");
    auto text = lines[i].substr(lines[i].find("] ", pos) + 2);
    ASSERT_EQ(text.size(), 300u) << lines[i];
    EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos);
  }
}

TEST_F(ReportLogTest, StatementsStartTheLoggerOnlyWhileLoggingIsOn) {
  Tolvex::testing::ResetLogger(path_);
  TOLVEX_LOG(kLogInfo, "TolvexClient::InitSDK").AppendText("sdk init debug:").AppendText("true");
  // The file holds all three lines right after this second reset, so the reset ends the first
  // logger and writes its End line.
  Tolvex::testing::ResetLogger(path_);
  auto lines = Lines(path_);
  ASSERT_EQ(lines.size(), 3u);
  // The file name comes from the source file of the TOLVEX_LOG statement, which is this test.
  EXPECT_NE(lines[1].find("[Info][log_test.cpp:TolvexClient::InitSDK@:"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("] sdk init debug:true"), std::string::npos);

  // The file is deleted first, so its absence after the statement shows that the disabled logger
  // was not started.
  platform::DeleteFileAt(path_);
  DisableLogging();
  TOLVEX_LOG(kLogError, "TolvexClient::Report").AppendText("MakeTolvexRequest FAILED. event_code: ").AppendString("e");
  EXPECT_FALSE(platform::PathExists(path_));
}

}  // namespace
