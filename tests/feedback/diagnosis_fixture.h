// A simulated machine with the product installed in the usual folders, for the diagnosis
// and feedback tests: helpers to place files, to run the 7z program on an archive and to
// install the 7-Zip library where the diagnosis looks for it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/backend_requests/backend_fixture.h"

namespace diagnosis_test {

// A file of the simulated machine (Windows path), created with its folders.
void PutFile(const std::string& path, const std::string& bytes = "x");
// The install-resources folder's "7za.dll": Debian's 7-Zip library.
void Install7zLibrary();
// Unpacks the archive (a host path) with the 7z program: entry name -> content; empty on
// failure.
std::map<std::string, std::string> UnpackWith7z(const std::string& host_archive, const std::string& host_scratch);
// Runs a shell command; its exit status.
int Shell(const std::string& command);

class DiagnosisTest : public backend_test::BackendTest {
 protected:
  void SetUp() override;
  std::string install_root_ = "C:\\Program Files\\Veltrix\\Morvane";
};

}  // namespace diagnosis_test
