// The report SDK's two counter files and their process-wide cache.
//
// Files (profile files, section -> key -> value), named after the application key:
//   TolvexIniPath  <roaming app data>\Veltrix\TolvexConfig\<app key>.ini
//                  [<executable file name>] logid=<last log number used, decimal>
//   DtIniPath      <roaming app data>\Veltrix\DtConfig\<app key>.ini
//                  [seq_time] timestamp=<read only; written back as it was read, "0" if absent>
// Both paths are built once per process from the key in force at the first InitSDK (the
// folders are created then) and are empty when that key is empty.
//
// IniCache keeps every value it has read or set (path -> section -> key -> value); a value
// read once is never read from the file again in this process. Flush writes back the values
// that may differ from the file (set, or read and not written since), without forcing them
// to the disk: losing the last counter in a crash only repeats a log number.
//
// Threads: any. The cache lock makes NextLogId's read, increment and store one step, so two
// events of a process never share a log number. Writing the files happens under a second
// lock, after the cache lock is released; a writer that finds its value already written by
// a later one (it wrote the newer number) returns at once, so reporting threads do not queue
// behind each other's file writes. When NextLogId returns, the file holds its number or a
// later one. Lock order: the flush lock before the cache lock.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace Tolvex {

class IniCache {
 public:
  static IniCache& Instance();

  // The cached value, else the file's (default when the file, section or key is missing).
  std::string Get(const std::string& path, const std::string& section, const std::string& key,
                  const std::string& default_value);
  void Flush();
  // Reads "logid" of the executable's section, adds 1 ("abc" counts as 0), stores and
  // flushes it, and returns the new number: "1" without a counter file.
  std::string NextLogId(const std::string& path, const std::string& section);

  void Clear();  // tests: forget every cached value

 private:
  struct Entry {
    std::string value;
    bool dirty = false;
  };
  std::string GetLocked(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& default_value);
  // Writes every value changed up to `version`, unless a later flush already did.
  void FlushThrough(uint64_t version);

  std::mutex flush_mu_;
  uint64_t flushed_version_ = 0;  // guarded by flush_mu_
  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::map<std::string, Entry>>> values_;  // guarded by mu_
  uint64_t version_ = 0;  // guarded by mu_; counts changes to values_
};

// Builds the two paths (first call only) and creates their folders.
void InitCounterPaths(const std::string& app_key);
const std::string& TolvexIniPath();
const std::string& DtIniPath();

// The next "logid" of this executable under the application key, as decimal text.
std::string NextLogId();
// "timestamp" of [seq_time] in DtIniPath, default "0".
std::string ReadSeqTime();

namespace testing {
// Forgets the counter paths and the cached values, so the next InitCounterPaths builds the
// paths again (a test on a fresh machine in the same process).
void ResetCounterFiles();
}  // namespace testing

}  // namespace Tolvex
