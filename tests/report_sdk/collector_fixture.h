// Runs the Python report collector (peers/report_collector) for one test: a key pair made
// at test time, the installer's "/report" settings pointed at it, and helpers to switch its
// behaviour and read the events it recorded.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/machine_fixture.h"

namespace report_test {

// Polls `pred` every `every` until it holds or `limit` passes; whether it held.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit,
             std::chrono::milliseconds every = std::chrono::milliseconds(2));

// Runs a program to completion; returns its exit status (-1 when it could not start).
int RunProgram(const std::vector<std::string>& argv, const std::string& stdin_text = "",
               std::string* stdout_text = nullptr);
std::string CollectorScript();
// A parameter value as the report SDK puts it on the wire (and the collector records it).
std::string WireEscaped(const std::string& value);

class Collector {
 public:
  // `dir` is a host folder of the test (keys, events, control file).
  explicit Collector(std::string dir);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Makes the key pair and writes the "/report" settings (public key, default pair, host
  // and port) and a resolver override for the host into the current machine's settings.
  bool MakeKeys();
  bool Start(const std::string& behaviour = "normal", const std::vector<std::string>& extra = {});
  void Stop();
  // Takes effect at the next connection.
  void SetBehaviour(const std::string& behaviour);
  // Points the machine's settings at this collector (host name kHost, resolver override).
  void Configure() const;

  int port() const { return port_; }
  const std::string& private_key() const { return private_key_; }
  const nlohmann::json& key_settings() const { return key_settings_; }
  // Every recorded line (events and decode errors).
  std::vector<nlohmann::json> Lines() const;
  // Waits until at least `n` events are recorded; returns them.
  std::vector<nlohmann::json> WaitEvents(size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) const;

  static constexpr const char* kHost = "report.collector.test";

 private:
  std::string dir_;
  std::string private_key_;
  std::string events_;
  std::string control_;
  nlohmann::json key_settings_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A fresh machine with a collector whose key pair is made for the test, a fresh per-process
// request key before and after; the collector is started by the test itself.
class CollectorTest : public testing_support::MachineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string dir_;
  std::unique_ptr<Collector> collector_;
};

}  // namespace report_test
