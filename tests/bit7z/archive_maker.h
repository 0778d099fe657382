// Test archives made at test time with the 7-Zip program, plus the few that program cannot
// make (entries declaring sizes they do not have), written by hand in the 7z layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bit7z_test {

// Host path of Debian's 7-Zip library and program.
std::string LibraryHostPath();
// Windows path of that library on the simulated machine ("Z:\usr\lib\p7zip\7z.so").
std::string LibraryPath();

// Runs the 7z program with the arguments in `host_dir` and returns its exit code.
int Run7z(const std::vector<std::string>& args, const std::string& host_dir);

// A 7z archive by hand: one entry `name` whose data `data` is stored (copy method) but whose
// header declares `declared_size` unpacked bytes.
std::string HandMadeStoredArchive(const std::string& name, const std::string& data, uint64_t declared_size);

void WriteHostFile(const std::string& host_path, const std::string& data);
std::string ReadHostFile(const std::string& host_path);

}  // namespace bit7z_test
