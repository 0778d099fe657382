// Tests of the reporter's callers: the process-wide reporter hands every event to this
// recorder instead of the report SDK, so a test sees each event's name and parameters
// exactly as the caller built them. Install it before anything of the test reports; CTest
// runs each case in a process of its own, so it stays for the rest of the process.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/morvane_report/reporter/reporter.h"

namespace testing_support {

class ReportRecorder {
 public:
  struct Event {
    std::string name;
    morvane_report::ReportParams params;
  };

  ReportRecorder() : state_(std::make_shared<State>()) {
    morvane_report::ReportSdk sdk;
    sdk.init_sdk = [](const TolvexConfig&) { return true; };
    sdk.set_common_params = [](const morvane_report::ReportParams&) {};
    sdk.set_common_param_getters = [](const morvane_report::ParamGetters&) {};
    sdk.report = [state = state_](const std::string& name, const morvane_report::ReportParams& params) {
      std::lock_guard lk(state->mu);
      state->events.push_back({name, params});
    };
    morvane_report::Reporter::Instance().SetSdkForTesting(std::move(sdk));
  }

  std::vector<Event> Events() const {
    std::lock_guard lk(state_->mu);
    return state_->events;
  }
  // The events with this name, in the order they were reported.
  std::vector<morvane_report::ReportParams> Of(const std::string& name) const {
    std::vector<morvane_report::ReportParams> out;
    for (const auto& e : Events())
      if (e.name == name) out.push_back(e.params);
    return out;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<Event> events;  // guarded by mu
  };
  std::shared_ptr<State> state_;  // shared with the reporter, which may outlive the recorder
};

}  // namespace testing_support
