/*
 * Keeps the counter-file paths and an in-memory copy of every profile value read or set, and
 * writes changed values back in versioned batches. Every change bumps version_ under mu_.
 * FlushThrough collects the dirty entries under mu_ and writes them holding only flush_mu_. It
 * then records the version it reached, so a caller whose version is already covered returns at
 * once. NextLogId reads, increments and stores logid under mu_, then flushes through its own
 * version.
 */
#include "report_sdk/src/report/utils/tolvexutils/ini_cache.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/system/profile.h"
#include "report_sdk/src/report/utils/tolvexutils/tolvexutils.h"

namespace Tolvex {

namespace {

struct CounterPaths {
  std::mutex mu;
  bool built = false;  // guarded by mu
  std::string tolvex;  // written once under mu before `built`, read-only afterwards
  std::string dt;
};

CounterPaths& Paths() {
  static CounterPaths* p = new CounterPaths();  // lives to the end of the process
  return *p;
}

std::string BuildPath(const std::string& sub_folder, const std::string& app_key) {
  // An empty app key or app data folder gives an empty path, which the cache treats as no file.
  if (app_key.empty()) return {};
  std::string dir = utils::GetAppDataDir();
  if (dir.empty()) return {};
  std::string path = utils::AddTrailingBackslash(dir) + sub_folder + app_key + ".ini";
  utils::CreateParentDir(path);
  return path;
}

}  // namespace

IniCache& IniCache::Instance() {
  static IniCache* cache = new IniCache();  // lives to the end of the process
  return *cache;
}

std::string IniCache::GetLocked(const std::string& path, const std::string& section, const std::string& key,
                                const std::string& default_value) {
  // The lookup creates the path and section maps even when the key is then read from the file.
  auto& keys = values_[path][section];
  auto it = keys.find(key);
  if (it != keys.end()) return it->second.value;
  std::string value = path.empty() ? default_value : platform::GetProfileString(section, key, default_value, path);
  // The Windows call reads at most 258 characters into its buffer of 259.
  if (value.size() > 258) value.resize(258);
  // Stored as dirty, so the next flush writes the value back as it was read.
  keys[key] = Entry{value, true};
  ++version_;
  return value;
}

void IniCache::FlushThrough(uint64_t version) {
  std::lock_guard flush(flush_mu_);
  if (flushed_version_ >= version) return;
  struct Write {
    std::string path, section, key, value;
  };
  std::vector<Write> writes;
  uint64_t through = 0;
  {
    std::lock_guard lk(mu_);
    // Taken under the same lock as the dirty entries, so every change up to this version is in
    // writes.
    through = version_;
    for (auto& [path, sections] : values_) {
      if (path.empty()) continue;
      for (auto& [section, keys] : sections)
        for (auto& [key, entry] : keys)
          if (entry.dirty) {
            writes.push_back({path, section, key, entry.value});
            entry.dirty = false;
          }
    }
  }
  for (const auto& w : writes) {
    if (platform::WriteProfileString(w.section, w.key, w.value, w.path, platform::ProfileWrite::kCached) == 0)
      continue;
    // A failed write is ignored; the value stays due and is tried again at the next flush.
    std::lock_guard lk(mu_);
    auto& entry = values_[w.path][w.section][w.key];
    // Only when the entry still holds the value that failed to write; a newer value is already
    // dirty.
    if (entry.value == w.value) entry.dirty = true;
  }
  flushed_version_ = through;
}

std::string IniCache::Get(const std::string& path, const std::string& section, const std::string& key,
                          const std::string& default_value) {
  std::lock_guard lk(mu_);
  return GetLocked(path, section, key, default_value);
}

void IniCache::Flush() {
  uint64_t version = 0;
  {
    std::lock_guard lk(mu_);
    version = version_;
  }
  FlushThrough(version);
}

std::string IniCache::NextLogId(const std::string& path, const std::string& section) {
  char buf[32];
  uint64_t version = 0;
  {
    std::lock_guard lk(mu_);
    std::string current = GetLocked(path, section, "logid", "0");
    int64_t n = std::strtoll(current.c_str(), nullptr, 10);
    // Added in unsigned arithmetic, so there is no signed overflow. "41" gives "42"; a missing key
    // or non-numeric text reads as 0 and gives "1".
    std::snprintf(buf, sizeof buf, "%" PRId64, static_cast<int64_t>(static_cast<uint64_t>(n) + 1));
    values_[path][section]["logid"] = Entry{buf, true};
    version = ++version_;
  }
  // Called after mu_ is released, because FlushThrough takes flush_mu_ before mu_.
  FlushThrough(version);
  return buf;
}

void IniCache::Clear() {
  std::lock_guard flush(flush_mu_);
  std::lock_guard lk(mu_);
  values_.clear();
  // Marks everything up to now as flushed, so pending flushes of the cleared values return without
  // writing.
  flushed_version_ = version_;
}

void InitCounterPaths(const std::string& app_key) {
  auto& p = Paths();
  std::lock_guard lk(p.mu);
  // Only the first call builds the paths; the app key of any later call is ignored.
  if (p.built) return;
  p.tolvex = BuildPath("Veltrix\\TolvexConfig\\", app_key);
  p.dt = BuildPath("Veltrix\\DtConfig\\", app_key);
  p.built = true;
}

const std::string& TolvexIniPath() {
  auto& p = Paths();
  std::lock_guard lk(p.mu);
  return p.tolvex;
}

const std::string& DtIniPath() {
  auto& p = Paths();
  std::lock_guard lk(p.mu);
  return p.dt;
}

std::string NextLogId() { return IniCache::Instance().NextLogId(TolvexIniPath(), utils::GetOwnExeName()); }

std::string ReadSeqTime() { return IniCache::Instance().Get(DtIniPath(), "seq_time", "timestamp", "0"); }

namespace testing {

void ResetCounterFiles() {
  auto& p = Paths();
  {
    std::lock_guard lk(p.mu);
    p.built = false;
    p.tolvex.clear();
    p.dt.clear();
  }
  IniCache::Instance().Clear();
}

}  // namespace testing

}  // namespace Tolvex
