/*
 * Builds channel objects by name from a static registry of factories and keeps one default channel
 * for the process. The registry is a function-local static, built on first use.
 * createInterfaceFromId returns a new shared instance on each call, or null for an unknown name.
 * GetDefaultChannelInterface makes the "Veltrix" channel once and hands out a raw pointer owned by
 * a static shared_ptr.
 */
#include "src/common/sarvo_tesk/sdk_channel.h"

#include <functional>
#include <map>
#include <mutex>

namespace sdk_channel {

namespace {

using Factory = std::function<std::shared_ptr<TeskChannelInterface>()>;

const std::map<std::string, Factory>& Registry() {
  static const std::map<std::string, Factory> registry = {
      {VeltrixTeskChannel::kName,
       [] { return std::make_shared<TeskChannelInterfaceImpl<VeltrixTeskChannel>>(); }},
      {Three60TeskChannel::kName,
       [] { return std::make_shared<TeskChannelInterfaceImpl<Three60TeskChannel>>(); }},
  };
  return registry;
}

}  // namespace

// The default record holds a channel id that is present and empty, so GetChannelInfo reports an id
// of "".
ChannelSdkOptions GetChannelSdkOptions() { return ChannelSdkOptions{}; }

std::shared_ptr<TeskChannelInterface> TeskChannelInterface::createInterfaceFromId(const std::string& name) {
  const auto& registry = Registry();
  auto it = registry.find(name);
  if (it == registry.end()) return nullptr;
  return it->second();
}

TeskChannelInterface* GetDefaultChannelInterface() {
  static std::once_flag once;
  static std::shared_ptr<TeskChannelInterface> channel;
  std::call_once(once, [] {
    channel = TeskChannelInterface::createInterfaceFromId(VeltrixTeskChannel::kName);
    // Used only if the registry lookup returned null.
    if (!channel) channel = std::make_shared<TeskChannelInterfaceImpl<VeltrixTeskChannel>>();
  });
  return channel.get();
}

}  // namespace sdk_channel
