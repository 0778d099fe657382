// Whole-file digests of the downloader (MD5, CRC-32, SHA-1, SHA-256) as lower-case hex text.
// Each routine watches the options' stop events once per 1024-byte block and answers
// CANCELED when one is set. Path routines open and close the file themselves (a regular
// file only: a folder, pipe or device gives CALCULATE_HASH_FAILED); stream routines read an
// open file from its start without moving its position. Any thread.
#pragma once

#include <string>

#include "platform/core/file.h"
#include "src/davor/davor.h"

namespace davor {

Result fileMd5Hex(const std::string& path, const Options* options, std::string& digest);
Result fileCrc32Hex(const std::string& path, const Options* options, std::string& digest);
Result fileSha1Hex(const std::string& path, const Options* options, std::string& digest);
Result fileSha256Hex(const std::string& path, const Options* options, std::string& digest);

// A closed `file` gives CALCULATE_HASH_FAILED.
Result streamMd5Hex(platform::File& file, const Options* options, std::string& digest);
Result streamCrc32Hex(platform::File& file, const Options* options, std::string& digest);
Result streamSha1Hex(platform::File& file, const Options* options, std::string& digest);
Result streamSha256Hex(platform::File& file, const Options* options, std::string& digest);

// By `HashType`; an unknown type gives CALCULATE_HASH_FAILED.
Result fileHashHex(int hash_type, const std::string& path, const Options* options, std::string& digest);
Result streamHashHex(int hash_type, platform::File& file, const Options* options, std::string& digest);

}  // namespace davor
