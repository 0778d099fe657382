// The two identities the installer may put into its records about the machine: the channel
// identity (is the product distributed through an outside vendor's Tesk channel?) and the
// Sarvo device identifier of the maker's device-identifier library (sarvo_library.h), with
// the report SDK's own device identifier beside it.
//
// Under the Tesk channel both device identifiers stay out of the environment record
// (GetSarvoIdIfNotTesk, GetGuidIfNotTesk). The Sarvo identifier is asked from the library
// until it gives one and then kept; every failure of the library gives empty text, is
// neither logged nor reported, and the next request asks again.
//
// Threads: every function may be called from any thread, the report getters from several at
// once. Lock order when nested: the "s36" getter's mutex, then InitSarvo's, then the
// library's init mutex; the "s36" getter's mutex, then GetSarvoId's, then the library's get
// mutex.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "src/common/sarvo_tesk/sarvo_library.h"

namespace sarvo_tesk {

class SarvoTesk {
 public:
  // True when the default channel is not the maker's own. Computed at the first call, which
  // also logs it once per process.
  static bool isTesk();
};

// The product's application key of the report service (16 upper-case letters and digits),
// also given to the device-identifier library: setting "/report/app_key", else the
// compiled-in key.
std::string ReportAppKey();

// The process-wide Sarvo identity with its caches, over one library. Tests make their own
// over a library of their choosing.
class SarvoIdentity {
 public:
  struct Sources {
    // The folder of the module that holds the installer's code.
    std::function<std::string()> module_folder;
    // The report SDK's device identifier.
    std::function<std::string()> device_id;
  };
  SarvoIdentity(SarvoLibrary& library, Sources sources);
  static SarvoIdentity& Instance();

  // Whether the library is initialised: first with {"GUID": device id}, flag true, from the
  // module's folder; then without parameters, flag false, from the executable's folder. A
  // failure is tried again at the next call.
  bool InitSarvo();
  // The Sarvo identifier, empty while the library gives none.
  std::string GetSarvoId();
  // The report parameter "s36": its own copy, filled from GetSarvoId until it is not empty.
  std::string GetSarvoIdParam();

 private:
  SarvoLibrary& library_;
  Sources sources_;
  std::mutex init_mu_;
  bool init_ok_ = false;   // guarded by init_mu_
  std::mutex id_mu_;
  std::string id_;         // guarded by id_mu_
  std::mutex param_mu_;
  std::string param_;      // guarded by param_mu_
};

bool InitSarvo();
std::string GetSarvoId();
// The getters of the report parameters "s36" and "guid".
std::string GetSarvoIdParam();
std::string GetGuidParam();

// JSON object text of a map, keys in order and not escaped, values escaped:
// {"GUID": "ab"} -> {"GUID":"ab"}; an empty map gives "{}".
std::string MapToJsonObject(const std::map<std::string, std::string>& map);
// The text with '"', '\', backspace, form feed, new line, carriage return and tab escaped as
// \" \\ \b \f \n \r \t and other characters below 0x20 as \u00XX (upper-case digits).
std::string JsonEscape(const std::string& text);

}  // namespace sarvo_tesk

// The two device identifiers for the environment record: empty under the Tesk channel.
std::string GetSarvoIdIfNotTesk();
std::string GetGuidIfNotTesk();
