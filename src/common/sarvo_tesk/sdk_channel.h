// The channel identity of the Tesk channel SDK: through which channel the product is
// distributed, the maker's own ("Veltrix", kind 1) or the outside security vendor's ("360",
// kind 0).
//
// Channels are made by name from a process-wide registry of factories; the default channel
// is made once ("Veltrix", falling back to a new Veltrix channel) and kept to the end of the
// process. Any thread may call; the registry and the default channel are made under
// one-time initialisation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace sdk_channel {

struct ChannelInfo {
  int32_t kind = 1;  // 1 the maker's own channel, 0 the "360" channel
  std::string id;
};

// The channel SDK's option record as the installer fills it: the channel id is present and
// empty.
struct ChannelSdkOptions {
  std::optional<std::string> channel_id = std::string();
};
ChannelSdkOptions GetChannelSdkOptions();

class TeskChannelInterface {
 public:
  virtual ChannelInfo GetChannelInfo() = 0;
  virtual std::string GetName() = 0;

  // A new instance of the named channel ("Veltrix", "360"); empty for an unknown name.
  static std::shared_ptr<TeskChannelInterface> createInterfaceFromId(const std::string& name);

 protected:
  // Instances are owned through shared pointers made for their concrete type.
  ~TeskChannelInterface() = default;
};

struct VeltrixTeskChannel {
  static constexpr int32_t kKind = 1;
  static constexpr const char* kName = "Veltrix";
};
struct Three60TeskChannel {
  static constexpr int32_t kKind = 0;
  static constexpr const char* kName = "360";
};

template <typename Tag>
class TeskChannelInterfaceImpl final : public TeskChannelInterface {
 public:
  ChannelInfo GetChannelInfo() override {
    ChannelInfo info;
    info.kind = Tag::kKind;
    auto options = GetChannelSdkOptions();
    info.id = options.channel_id.value_or("");
    return info;
  }
  std::string GetName() override { return Tag::kName; }
};

// The process's default channel; valid until the process ends.
TeskChannelInterface* GetDefaultChannelInterface();

}  // namespace sdk_channel
