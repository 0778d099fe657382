// The diagnosis archive: one 7z file holding "diagnosis.log", the last 72 hours of the
// Application and System event logs, and copies of the log files of the installer and of
// every installed component, each copy named with a tag that tells where it came from
// ("[morvane-5.1.0.1]app.log", "[temp-install]morvane_install.log").
//
//   bool ok = diagnosis::PackDiagnosis("C:\\...\\Morvane\\MorvaneDiagnosis-17.7z", {});
//
// Everything is gathered in a staging folder of its own beside the archive (one per run, so
// runs that overlap never mix their files, named after the run's process id and start
// time), packed by the 7-Zip library ("7za.dll" of the main client's folder, else of the
// install-resources folder) and the staging folder is removed. A run also removes the
// staging folders beside its archive whose process no longer runs (killed runs). Missing sources are skipped silently. Links are never followed: a link among the
// logs is neither copied nor walked, so nothing outside the product's log folders is taken.
//
// Threads: the diagnosis worker; never the UI thread. Errors: false when packing failed
// (library missing or unusable, staging folder unreadable); no earlier archive at the path
// survives a run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace diagnosis {

constexpr uint64_t kExtraFileLimit = 52428800;  // extra files of 50 MiB or more are left out

bool PackDiagnosis(const std::string& archive_path, const std::vector<std::string>& extra_files);

// ".log", ".xlog", or "logcatd", "tombstone", "context_menu" at the start (case-sensitive).
bool PassesLogNameFilter(std::string_view name);
// A version folder's name: four groups of digits joined by dots ("5.1.0.12").
bool IsFourPartVersion(const std::string& name);

// The tagged walk of one source into `staging`: a regular file is tested and copied by
// itself; a folder is walked (links not followed) and every file or folder whose name passes
// the filter is copied as tag + name (a folder with the regular files directly inside it).
// An existing target keeps the first copy.
void CollectTaggedLogs(const std::string& tag, const std::string& source, const std::string& staging);

// The library the archive is packed with, as chosen at this moment.
std::string SevenZipLibraryPath();

}  // namespace diagnosis
