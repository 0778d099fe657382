// A first install for front-end tests: its component list is one store component, and its
// one download runs until the job is cancelled, whose cancelled state then reaches the front
// end like any job notice.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "src/global_config/global_config.h"
#include "src/impl/install.h"

// The component list of these tests: the store alone.
inline data::ClientUpdateInfo OneStoreComponentList() {
  data::ClientUpdateInfo info;
  info.version = "3.0.91.0";
  info.components = {{10, 1, *data::ComponentName::Parse("MorvaneStore"), "", "00", "3.0.91.0"}};
  return info;
}

class WaitingInstall : public Install {
 public:
  using Install::Install;
  bool downloading() const { return downloading_.load(); }

 protected:
  std::optional<data::ClientUpdateInfo> GetClientUpdateInfo() override { return OneStoreComponentList(); }
  bool Download() override {
    downloading_ = true;
    std::unique_lock lk(control_mu_);
    control_cv_.wait(lk, [this] { return control_ == 2; });
    GConfig::Instance().error_code = kInstCancelled;
    return false;
  }

 private:
  std::atomic<bool> downloading_{false};
};
