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
// Threads: any; one lock guards the cache, and NextLogId holds it across its read,
// increment and write, so two events of a process never share a log number.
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
  void FlushLocked();

  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::map<std::string, Entry>>> values_;  // guarded by mu_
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
