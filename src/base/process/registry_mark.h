// One-time marks: a number named after the mark under the product's "Mark" key in HKCU.
// Nothing is cached; any thread may call.
#pragma once

#include <string>

namespace base {

class RegistryMark {
 public:
  // The marks in use: "zezuv.sdk.desktop_link.mark", "zezuv.sdk.mark",
  // "bugfix.switch.autostart.mark". The key is the product's base key (ProductEnv, after its
  // Init) followed by "\Mark".
  explicit RegistryMark(std::string name);
  bool IsSet() const;
  // Writes 1; true when written.
  bool Set() const;

 private:
  std::string name_;
  std::string key_;
};

}  // namespace base
