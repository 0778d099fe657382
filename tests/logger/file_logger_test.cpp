/*
 * Tests drive FileLogger end to end. Each test starts a logger on a log file in a temp subfolder,
 * writes through MORVANE_LOG_TO or the process-wide MORVANE_LOG, stops it, then reads the file
 * back and checks it with regexes and line counts. The fixture's static helpers find that file,
 * read it, split it into lines and build the "[thread.process]" id pair the logger stamps on lines
 * from the calling thread. Lines only count between Start and Stop, and Stop writes out what is
 * queued plus the end banner, so tests read the file only after Stop. Further tests cover planted
 * links and non-folders, the fallback without a writer thread, timestamp text and
 * OutsideTextForLog.
 */
#include "src/logger/file_logger.h"
#include "src/logger/log_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/core/thread.h"
#include "tests/support/machine_fixture.h"

namespace {

// The 65-character rule of '=' that opens the start banner and closes the end banner; tests
// compare whole lines against it.
const std::string kRule(65, '=');
// Timestamp prefix as FormatLogTimestamp writes it: month-day, hour:minute:second, three
// millisecond digits, then one space, as in "[01-02 03:04:05.007] ".
const char* kStamp = R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )";

class FileLoggerTest : public testing_support::MachineTest {
 protected:
  // Paths are Windows-style with backslashes; tests pass them through platform::HostPath before
  // handing them to POSIX calls such as unlink or lstat.
  static std::string Folder() {
    return platform::JoinPath(platform::KnownFolderPath(platform::KnownFolder::kTemp),
                              "Veltrix\\Morvane");
  }
  // The file name is the name given to Start plus ".log", which the first test confirms through
  // log_path().
  static std::string LogPath() { return platform::JoinPath(Folder(), "morvane_install.log"); }
  static std::string Content() {
    std::string s;
    platform::ReadFileBytes(LogPath(), s);
    return s;
  }
  static std::vector<std::string> Lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // The id pair the logger writes for lines from the calling thread, so a match proves a line was
  // stamped with the caller's ids.
  static std::string Ids() {
    return fmt::format("[{}.{}]", CurrentLogThreadId(), static_cast<uint32_t>(::getpid()));
  }
};

// A plain free function, so the test can check that the logged name is the enclosing function's
// bare name.
void LogFromNamedFunction(FileLogger& logger) { MORVANE_LOG_TO(logger, "from a function"); }

TEST_F(FileLoggerTest, WritesBannersAndLinesInTheExactFormat) {
  {
    FileLogger logger;
    logger.Start("morvane_install", std::ios::app);
    EXPECT_EQ(logger.log_path(), LogPath());
    MORVANE_LOG_TO(logger, "not install ovk");
    // Each argument is formatted as fmt does: unsigned 7, signed -3, bool as "true", string_view
    // as its text.
    MORVANE_LOG_TO(logger, "[cmd]: {} {} {} {} {}", "--mode=2", 7u, -3, true, std::string_view("v"));
    logger.Stop();
  }
  const std::string content = Content();
  const std::string ids = Ids();
  // The whole file must match exactly: two empty lines, rule, start banner, two lines, end banner,
  // rule. The ids get a backslash before each '[', ']' and '.' ($& is the matched character), so
  // the start banner must carry this thread's exact ids, while the other lines accept any digits.
  const std::regex whole(
      "\n\n" + kRule + "\n" + kStamp + std::regex_replace(ids, std::regex(R"([\[\].])"), R"(\$&)") +
      " log start\n" + kStamp + R"(\[\d+\.\d+\]\[TestBody\]: not install ovk)" + "\n" + kStamp +
      R"(\[\d+\.\d+\]\[TestBody\]: \[cmd\]: --mode=2 7 -3 true v)" + "\n" + kStamp +
      R"(\[\d+\.\d+\] log end)" + "\n" + kRule + "\n");
  EXPECT_TRUE(std::regex_match(content, whole)) << content;
  // Thread and process ids of the lines are the caller's.
  EXPECT_NE(content.find(ids + "[TestBody]: not install ovk\n"), std::string::npos);
  // Lines end in '\n' only, with no carriage return.
  EXPECT_EQ(content.find('\r'), std::string::npos);
}

TEST_F(FileLoggerTest, NamesTheEnclosingFunctionAndFunctionObjects) {
  {
    FileLogger logger;
    logger.Start("morvane_install", std::ios::app);
    LogFromNamedFunction(logger);
    auto lambda = [&] { MORVANE_LOG_TO(logger, "inside {}", "lambda"); };
    lambda();
    std::thread([&] { MORVANE_LOG_TO(logger, "on a thread"); }).join();
    logger.Stop();
  }
  const std::string content = Content();
  EXPECT_NE(content.find("][LogFromNamedFunction]: from a function\n"), std::string::npos);
  // Ids() shows that the lambda ran on the test thread and still reports "operator ()" as its
  // name.
  EXPECT_NE(content.find(Ids() + "[operator ()]: inside lambda\n"), std::string::npos) << content;
  EXPECT_NE(content.find("][operator ()]: on a thread\n"), std::string::npos);
  // LogFunctionName puts a space between "operator" and "()" and leaves other names unchanged.
  EXPECT_EQ(LogFunctionName("operator()"), "operator ()");
  EXPECT_EQ(LogFunctionName("WinMain"), "WinMain");
}

TEST_F(FileLoggerTest, DropsLinesBeforeStartAndAfterStop) {
  {
    FileLogger logger;
    MORVANE_LOG_TO(logger, "too early");
    logger.Enqueue("early banner");
    // Before Start neither a logged line nor an Enqueue call creates the file.
    EXPECT_FALSE(platform::PathExists(LogPath()));
    logger.Start("morvane_install", std::ios::app);
    MORVANE_LOG_TO(logger, "in time");
    logger.Stop();
    MORVANE_LOG_TO(logger, "too late");
    logger.Enqueue("late banner");
    // Start after Stop does not reopen the log, so the next line is dropped as well.
    logger.Start("morvane_install", std::ios::app);  // no restart
    MORVANE_LOG_TO(logger, "after restart attempt");
    logger.Stop();  // a second stop does nothing
  }
  const auto lines = Lines(Content());
  // Seven lines: two empty, rule, start banner (3), "in time" (4), end banner (5), rule (6); the
  // dropped lines and the second Stop add nothing.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_NE(lines[4].find("in time"), std::string::npos);
  EXPECT_NE(lines[5].find("log end"), std::string::npos);
  EXPECT_EQ(lines[6], kRule);
}

TEST_F(FileLoggerTest, AppendKeepsEarlierRunsAndTruncateStartsOver) {
  for (const char* run : {"first run", "second run"}) {
    FileLogger logger;
    // Append mode keeps what earlier loggers wrote, so both runs appear in run order.
    logger.Start("morvane_install", std::ios::app);
    MORVANE_LOG_TO(logger, "{}", run);
    logger.Stop();
  }
  std::string content = Content();
  EXPECT_NE(content.find("first run"), std::string::npos);
  EXPECT_NE(content.find("second run"), std::string::npos);
  EXPECT_LT(content.find("first run"), content.find("second run"));
  {
    FileLogger logger;
    // Truncate mode empties the file before the start banner, so only the third run remains.
    logger.Start("morvane_install", std::ios::trunc);
    MORVANE_LOG_TO(logger, "third run");
    logger.Stop();
  }
  content = Content();
  EXPECT_EQ(content.find("first run"), std::string::npos);
  EXPECT_NE(content.find("third run"), std::string::npos);
}

TEST_F(FileLoggerTest, ReplacesANonFolderStandingAtTheFolderPath) {
  const std::string parent = platform::ParentPath(Folder());
  ASSERT_EQ(platform::CreateDirectories(parent), 0u);
  // A plain file sits where the log folder belongs; Start must replace it with a real folder and
  // still write the log.
  ASSERT_EQ(platform::WriteFileBytes(Folder(), "not a folder"), 0u);
  FileLogger logger;
  logger.Start("morvane_install", std::ios::app);
  MORVANE_LOG_TO(logger, "written");
  logger.Stop();
  EXPECT_TRUE(platform::IsDirectory(Folder()));
  EXPECT_NE(Content().find("written"), std::string::npos);
}

TEST_F(FileLoggerTest, DoesNotFollowLinksPlantedAtTheLogPath) {
  ASSERT_EQ(platform::CreateDirectories(Folder()), 0u);
  // The victim file lies outside the log folder; a logger that follows a link at the log path
  // would change its content.
  ASSERT_EQ(platform::WriteFileBytes("C:\\victim.txt", "precious"), 0u);
  const std::string victim = platform::HostPath("C:\\victim.txt");
  // Both link kinds are planted at the log path and each is tried in both open modes; after every
  // run the victim must still read "precious".
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    const std::string at = platform::HostPath(LogPath());
    ::unlink(at.c_str());
    ASSERT_EQ(hard ? ::link(victim.c_str(), at.c_str()) : ::symlink(victim.c_str(), at.c_str()), 0);
    for (auto mode : {std::ios::app, std::ios::trunc}) {
      FileLogger logger;
      logger.Start("morvane_install", mode);
      MORVANE_LOG_TO(logger, "must not reach the victim");
      logger.Stop();
      std::string victim_content;
      ASSERT_EQ(platform::ReadFileBytes("C:\\victim.txt", victim_content), 0u);
      EXPECT_EQ(victim_content, "precious");
    }
  }
}

TEST_F(FileLoggerTest, DoesNotFollowALinkStandingAtTheFolderPath) {
  ASSERT_EQ(platform::CreateDirectories("C:\\elsewhere"), 0u);
  ASSERT_EQ(platform::CreateDirectories(platform::ParentPath(Folder())), 0u);
  // A symbolic link to another folder stands where the log folder should be.
  ASSERT_EQ(::symlink(platform::HostPath("C:\\elsewhere").c_str(), platform::HostPath(Folder()).c_str()), 0);
  FileLogger logger;
  logger.Start("morvane_install", std::ios::app);
  MORVANE_LOG_TO(logger, "in the real folder");
  logger.Stop();
  struct stat st;
  // lstat does not follow links, so S_ISDIR here means the link was replaced by a real folder, and
  // the empty elsewhere folder shows nothing was written through it.
  ASSERT_EQ(::lstat(platform::HostPath(Folder()).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(platform::ListDirectory("C:\\elsewhere").empty());
  EXPECT_NE(Content().find("in the real folder"), std::string::npos);
}

TEST_F(FileLoggerTest, LinesFromManyThreadsArriveWholeAndInEachThreadsOrder) {
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  {
    FileLogger logger;
    logger.Start("morvane_install", std::ios::app);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i)
          MORVANE_LOG_TO(logger, "thread {} line {} {}", t, i, std::string(i % 50, 'x'));
      });
    for (auto& th : threads) th.join();
    logger.Stop();
  }
  const auto lines = Lines(Content());
  // Captures: 1 thread id, 2 t, 3 i, 4 filler.
  const std::regex line_re(std::string("^") + kStamp +
                           R"(\[(\d+)\.\d+\]\[operator \(\)\]: thread (\d+) line (\d+) (x*)$)");
  std::map<int, int> next;
  int matched = 0;
  for (const auto& l : lines) {
    std::smatch m;
    // Banners and blank lines do not match and are skipped here; they are counted in the final
    // line total.
    if (!std::regex_match(l, m, line_re)) continue;
    const int t = std::stoi(m[2]), i = std::stoi(m[3]);
    EXPECT_EQ(m[4].length(), static_cast<size_t>(i % 50));
    // next[t] starts at 0 through map operator[], so each thread's lines must appear as 0, 1, 2…
    // in file order, even when threads interleave.
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    ++matched;
  }
  EXPECT_EQ(matched, kThreads * kLines);
  // Two banners (start: two empty lines, rule, text; end: text, rule) and nothing else.
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines + 6));
}

// Without a writer thread (the system cannot give one) the log still reaches the disk: a line
// says so, then each thread writes its own lines, whole and in its order, up to the end banner.
TEST_F(FileLoggerTest, WithoutItsWriterThreadEachThreadWritesItsOwnLines) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  {
    FileLogger logger;
    {
      // While refuse lives, starting a thread under this name fails; refused() equal to 1 shows
      // that Start tried exactly once.
      platform::ScopedThreadStartFailure refuse("log.writer");
      logger.Start("morvane_install", std::ios::app);
      EXPECT_EQ(refuse.refused(), 1);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) MORVANE_LOG_TO(logger, "thread {} line {}", t, i);
      });
    for (auto& th : threads) th.join();
    logger.Stop();
    // Written after Stop, so it must not appear; the line count below leaves no room for it.
    MORVANE_LOG_TO(logger, "after the stop");
  }
  const auto lines = Lines(Content());
  // The usual six banner lines plus the line reporting the missing writer: 4 * 200 + 7 = 807.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines + 7));
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(std::string("^") + kStamp + R"(\[\d+\.\d+\] log start$)")));
  EXPECT_NE(lines[4].find("[Start]: log writer thread not started: Resource temporarily unavailable"),
            std::string::npos)
      << lines[4];
  const std::regex line_re(R"(.*\]: thread (\d+) line (\d+)$)");
  std::map<int, int> next;
  for (int n = 5; n < 5 + kThreads * kLines; ++n) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[n], m, line_re)) << lines[n];
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "thread " << t;
  }
  EXPECT_NE(lines[lines.size() - 2].find("log end"), std::string::npos);
  EXPECT_EQ(lines.back(), kRule);
}

TEST_F(FileLoggerTest, StopWritesEverythingQueuedThenTheEndBanner) {
  // Enough lines that Stop must still write whatever is queued, in order, before the end banner.
  constexpr int kLines = 20000;
  {
    FileLogger logger;
    logger.Start("morvane_install", std::ios::app);
    for (int i = 0; i < kLines; ++i) MORVANE_LOG_TO(logger, "line {}", i);
    logger.Stop();
  }
  const auto lines = Lines(Content());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines + 6));
  for (int i = 0; i < kLines; ++i) {
    const std::string& l = lines[4 + i];
    // The text after the last ": " is the message, whatever the name field holds.
    ASSERT_EQ(l.substr(l.rfind(": ") + 2), fmt::format("line {}", i));
  }
  EXPECT_NE(lines[kLines + 4].find("log end"), std::string::npos);
  EXPECT_EQ(lines.back(), kRule);
}

TEST_F(FileLoggerTest, UnopenableFileKeepsTheLoggerQuiet) {
  // Something other than a plain file standing where the log should be: the open fails
  // without blocking (a FIFO has no writer here) and nothing is reported.
  ASSERT_EQ(platform::CreateDirectories(Folder()), 0u);
  const std::string at = platform::HostPath(LogPath());
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO" : "folder");
    // Clears the previous pass's FIFO or folder before planting the next one.
    platform::RemoveTree(LogPath());
    if (fifo)
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    else
      ASSERT_EQ(platform::CreateDirectories(LogPath()), 0u);
    FileLogger logger;
    logger.Start("morvane_install", std::ios::app);
    // running() reflects Start and Stop, not whether the file could be opened.
    EXPECT_TRUE(logger.running());
    MORVANE_LOG_TO(logger, "goes nowhere");
    logger.Stop();
    EXPECT_FALSE(logger.running());
    struct stat st;
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    // The logger leaves the object at the log path as it was.
    EXPECT_TRUE(fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode));
  }
}

TEST(FormatLogTimestamp, MillisecondsHaveLeadingZeros) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  // With tm_isdst at -1, mktime decides daylight time itself, so the round trip through local time
  // gives back the fields FormatLogTimestamp prints.
  tm.tm_isdst = -1;
  const auto base = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  // 7 ms is padded to ".007"; 999 and 0 cover both ends of the millisecond field.
  EXPECT_EQ(FormatLogTimestamp(base + std::chrono::milliseconds(7)), "[01-02 03:04:05.007] ");
  EXPECT_EQ(FormatLogTimestamp(base + std::chrono::milliseconds(999)), "[01-02 03:04:05.999] ");
  EXPECT_EQ(FormatLogTimestamp(base), "[01-02 03:04:05.000] ");
}

// The process-wide logger, reached through the call-site record and the macro.
TEST_F(FileLoggerTest, ProcessWideInstanceThroughCallSites) {
  FileLogger& logger = FileLogger::Instance();
  // Instance returns the same object on every call.
  EXPECT_EQ(&logger, &FileLogger::Instance());
  logger.Start("morvane_install", std::ios::app);
  MORVANE_LOG("through the macro {}", 1);
  // A LogSite carries the format, a thread id and a LogLocation; Write fills the format with its
  // arguments, and the current thread id here makes Ids() match.
  LogSite site{"through the site {} {}", CurrentLogThreadId(), LogLocation{1, 0, "f.cpp", "Initialize"}};
  site.Write(2, "x");
  // With fewer arguments than placeholders, the format text is written unfilled under thread id 9;
  // the expected text's "{{}}" is fmt's escape for a literal "{}".
  LogSite{"unbalanced {} {}", 9, LogLocation{1, 0, "f.cpp", "operator()"}}.Write(3);
  logger.Stop();
  const std::string content = Content();
  EXPECT_NE(content.find("[TestBody]: through the macro 1\n"), std::string::npos);
  EXPECT_NE(content.find(Ids() + "[Initialize]: through the site 2 x\n"), std::string::npos);
  EXPECT_NE(content.find(fmt::format("[9.{}][operator ()]: unbalanced {{}} {{}}\n", ::getpid())),
            std::string::npos);
}

// Outside text for one log line: short text kept, breaks and control characters escaped,
// long text cut at 4,096 bytes without splitting a character.
TEST(OutsideTextForLog, StaysOnOneLineAndWithinTheLimit) {
  // Three bytes that must be kept or dropped together at the limit.
  const std::string three = "\xE6\xB8\xB8";  // one character of three bytes
  struct Case {
    const char* label;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text", "{\"code\":1}", "{\"code\":1}"},
      {"line breaks", "a\nb\r\nc", "a\\nb\\r\\nc"},
      {"tab, escape, delete, NUL", std::string("t\tx\x1b[2Ky\x7F\0z", 11), "t\\tx\\x1b[2Ky\\x7f\\x00z"},
      {"characters beyond ASCII", three + " ok", three + " ok"},
      {"exactly the limit", std::string(4096, 'a'), std::string(4096, 'a')},
      {"over the limit", std::string(5000, 'a'), std::string(4096, 'a')},
      {"a character across the limit", std::string(4095, 'a') + three, std::string(4095, 'a')},
      {"a character ending at the limit", std::string(4093, 'a') + three + "b", std::string(4093, 'a') + three},
      {"50 MiB", std::string(50u << 20, 'x'), std::string(4096, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(OutsideTextForLog(c.in), c.want);
  }
  // The limit holds before the escapes: breaks expand what stays of the first 4,096 bytes.
  EXPECT_EQ(OutsideTextForLog(std::string(5000, '\n')), [] {
    std::string s;
    for (int i = 0; i < 4096; ++i) s += "\\n";
    return s;
  }());
}

}  // namespace
