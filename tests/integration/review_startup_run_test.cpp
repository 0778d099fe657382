// Whole runs of the real installer: the closing stage event's run time, counted in
// milliseconds from the reporter's start to the shut-down.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "tests/integration/installer_run.h"
#include "tests/support/machine_fixture.h"

namespace {

using integration::LogLines;

// The parameters of a "report NAME {json}" log line.
nlohmann::json EventParams(const std::string& line) {
  size_t at = line.find('{');
  if (at == std::string::npos) return nullptr;
  return nlohmann::json::parse(line.substr(at), nullptr, false);
}

class ReviewStartupRun : public testing_support::MachineTest {};

TEST_F(ReviewStartupRun, ClosingStageCarriesTheRunTimeInMilliseconds) {
  const std::string exe = integration::StampInstaller(R"({"app_id":"com.game","install_mode":2})");
  ASSERT_FALSE(exe.empty());
  const auto started = std::chrono::steady_clock::now();
  auto rc = integration::RunProgram(exe, {});
  const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  ASSERT_EQ(rc, 0);
  const std::string log = integration::ReadInstallLog();
  auto stages = LogLines(log, "report installer_stage");
  ASSERT_EQ(stages.size(), 2u) << log;
  nlohmann::json opening = EventParams(stages[0]);
  nlohmann::json closing = EventParams(stages[1]);
  ASSERT_TRUE(opening.is_object() && closing.is_object()) << log;
  EXPECT_EQ(opening["state"], "0");
  EXPECT_EQ(opening["type"], "0");
  EXPECT_EQ(opening["duration"], "0");
  EXPECT_EQ(closing["state"], "0");
  EXPECT_EQ(closing["begin"], "0");
  // A decimal count of whole milliseconds that cannot exceed the process's life as seen
  // from outside (a count in micro- or nanoseconds would).
  const std::string duration = closing["duration"].get<std::string>();
  ASSERT_FALSE(duration.empty());
  ASSERT_EQ(duration.find_first_not_of("0123456789"), std::string::npos) << duration;
  EXPECT_LE(std::stoll(duration), wall_ms) << log;
}

}  // namespace
