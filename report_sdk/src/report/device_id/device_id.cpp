/*
 * Elects one process to run the identifier generator on a shared section and lets every other
 * process read the result. ElectAndReadDeviceId compares and swaps the section's state: the winner
 * stores its pid as owner, runs CSeqIDGenerator into the section and then publishes the ready
 * state. The others poll while the state says computing and check the owner every owner_check. A
 * waiter takes over by swapping the owner pid. InitDeviceIdWith maps the ".ZvmGuid" section, falls
 * back to a process-local one, and caches the text in a function-local static, so the timings of
 * the first call decide.
 */
#include "report_sdk/src/report/device_id/device_id.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/process/process.h"
#include "platform/shm/shm.h"

namespace ZvmMacID {

namespace {

bool ProcessGone(uint32_t pid) {
  // The winner stores its pid only after its compare-and-swap, so an owner of 0 is treated as
  // alive.
  if (pid == 0) return false;  // not known yet
  auto p = platform::OpenProcess(pid);
  // A process that cannot be opened, or whose Wait(0) gives 0, is taken as gone.
  return !p || p->Wait(0) == 0;
}

std::string IdText(const uint8_t (&id)[16]) {
  std::string hex;
  hex.reserve(32);
  // Each byte in order becomes two lower-case hexadecimal digits, so {0x0a, 0xff, ...} gives
  // "0aff...".
  for (uint8_t b : id) hex += fmt::format("{:02x}", b);
  return hex;
}

bool g_generated_here = false;

}  // namespace

DeviceIdResult ElectAndReadDeviceId(SharedDeviceGuid* section, const DeviceIdTimings& timings) {
  std::atomic_ref<int32_t> state(section->state);
  std::atomic_ref<uint32_t> owner(section->owner_pid);
  const uint32_t self = platform::CurrentProcessId();
  DeviceIdResult result;
  auto generate = [&] {
    CSeqIDGenerator generator;
    generator.Generate(section);
    result.generated = true;
    state.exchange(kDeviceGuidReady);  // full barrier: the bytes are written before
  };

  int32_t expected = kDeviceGuidEmpty;
  if (state.compare_exchange_strong(expected, kDeviceGuidComputing)) {
    owner.store(self);
    generate();
  } else {
    auto since = std::chrono::steady_clock::now();
    auto next_check = since + timings.owner_check;
    uint64_t spins = 0;
    // If the state was already ready, the loop is skipped and the bytes are read at once.
    while (state.load() == kDeviceGuidComputing) {
      // The first 199 rounds only yield. Later rounds sleep 1 ms each.
      if (++spins < 200)
        std::this_thread::yield();
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const auto now = std::chrono::steady_clock::now();
      if (now < next_check) continue;
      next_check = now + timings.owner_check;
      const uint32_t current = owner.load();
      // With the default timings the owner is looked at every 50 ms. A live owner is taken over
      // only after 10000 ms have passed since the wait began, or since another waiter last took
      // over.
      if (!ProcessGone(current) && now - since < timings.takeover_after) continue;
      // Take the generation over; of several waiters only the one that swaps the owner does.
      uint32_t seen = current;
      // The state is checked again so that a generator that has just finished is not run a second
      // time. The compare-and-swap on owner lets only one of several waiters win.
      if (state.load() == kDeviceGuidComputing && owner.compare_exchange_strong(seen, self)) {
        generate();
        break;
      }
      since = now;  // another waiter took over: give it its own time
    }
  }
  uint8_t id[16];
  // Copied into a local array before formatting. By this point the state is ready, or this call
  // generated the bytes itself.
  std::memcpy(id, section->id, 16);
  result.text = IdText(id);
  return result;
}

const std::string& InitDeviceIdWith(const DeviceIdTimings& timings) {
  static const std::string text = [&timings] {
    // The section stays mapped for the life of the process, as an image's section does.
    static platform::SharedMemory shared;
    // Used when the shared section cannot be opened or is too small. The first call then always
    // wins the election.
    static SharedDeviceGuid local{};
    SharedDeviceGuid* section = &local;
    if (platform::OpenImageSharedSection(".ZvmGuid", sizeof(SharedDeviceGuid), &shared) == 0 &&
        shared.size() >= sizeof(SharedDeviceGuid))
      section = static_cast<SharedDeviceGuid*>(shared.data());
    DeviceIdResult r = ElectAndReadDeviceId(section, timings);
    // Set inside the static initialiser, so it is written once, before any caller receives the
    // text. Concurrent first callers wait for that initialiser, as the language requires.
    g_generated_here = r.generated;
    return r.text;
  }();
  return text;
}

bool DeviceIdGeneratedHere() {
  // Runs the initialisation first so that the flag has its final value. If this is the process's
  // first call, the default timings apply.
  InitDeviceIdWith(DeviceIdTimings{});
  return g_generated_here;
}

}  // namespace ZvmMacID

const std::string& InitDeviceId() { return ZvmMacID::InitDeviceIdWith(ZvmMacID::DeviceIdTimings{}); }
