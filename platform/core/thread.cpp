#include "platform/core/thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace platform {
namespace {

// Enough for the crash handler, which starts a helper process and waits for it.
constexpr size_t kSignalStackBytes = 64 * 1024;

// Initial-exec: read from a signal handler without the dynamic TLS allocator.
__attribute__((tls_model("initial-exec"))) thread_local uintptr_t t_stack_low = 0;
__attribute__((tls_model("initial-exec"))) thread_local uintptr_t t_stack_high = 0;

}  // namespace

ScopedSignalStack::ScopedSignalStack() {
  if (t_stack_high == 0) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0, guard = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        pthread_attr_getguardsize(&attr, &guard);
        // For threads the library made, the guard lies inside the reported block.
        const auto low = reinterpret_cast<uintptr_t>(addr);
        t_stack_low = low + std::min(guard, size);
        t_stack_high = low + size;
        recorded_ = true;
      }
      pthread_attr_destroy(&attr);
    }
  }

  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t wanted = std::max<size_t>(kSignalStackBytes, static_cast<size_t>(sysconf(_SC_SIGSTKSZ)));
  size_ = page + (wanted + page - 1) / page * page;
  void* mapping = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;
  mprotect(mapping, page, PROT_NONE);  // an overflow of the handler itself faults at once
  stack_t alt{};
  alt.ss_sp = static_cast<char*>(mapping) + page;
  alt.ss_size = size_ - page;
  if (sigaltstack(&alt, nullptr) != 0) {
    munmap(mapping, size_);
    return;
  }
  mapping_ = mapping;
}

ScopedSignalStack::~ScopedSignalStack() {
  if (mapping_) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(mapping_, size_);
  }
  if (recorded_) t_stack_low = t_stack_high = 0;
}

namespace {

struct RefusedStarts {
  std::mutex mu;
  std::atomic<bool> armed{false};  // read without the lock on every start
  std::string prefix;              // guarded by mu
  int skip = 0;                    // guarded by mu; matching starts still let through first
  int left = 0;                    // guarded by mu; -1: every matching start
  int refused = 0;                 // guarded by mu
};

RefusedStarts& Refused() {
  static auto* refused = new RefusedStarts();  // detached threads may start during exit
  return *refused;
}

}  // namespace

namespace detail {

int RefusedThreadStart(const char* name) {
  RefusedStarts& r = Refused();
  if (!r.armed.load(std::memory_order_acquire)) return 0;
  std::lock_guard lk(r.mu);
  if (!r.armed.load() || r.left == 0 || std::strncmp(name, r.prefix.c_str(), r.prefix.size()) != 0) return 0;
  if (r.skip > 0) {
    --r.skip;
    return 0;
  }
  if (r.left > 0) --r.left;
  ++r.refused;
  return EAGAIN;
}

}  // namespace detail

std::string ThreadStartErrorText(int error) { return std::generic_category().message(error); }

ScopedThreadStartFailure::ScopedThreadStartFailure(std::string prefix, int count, int skip) {
  RefusedStarts& r = Refused();
  std::lock_guard lk(r.mu);
  r.prefix = std::move(prefix);
  r.skip = skip;
  r.left = count;
  r.refused = 0;
  r.armed = true;
}

ScopedThreadStartFailure::~ScopedThreadStartFailure() {
  RefusedStarts& r = Refused();
  std::lock_guard lk(r.mu);
  r.armed = false;
  r.prefix.clear();
  r.left = 0;
}

int ScopedThreadStartFailure::refused() const {
  RefusedStarts& r = Refused();
  std::lock_guard lk(r.mu);
  return r.refused;
}

bool CurrentThreadStack(uintptr_t* low, uintptr_t* high) {
  if (t_stack_high == 0) return false;
  *low = t_stack_low;
  *high = t_stack_high;
  return true;
}

}  // namespace platform
