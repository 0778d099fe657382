/*
 * Helpers for the 7z tests: the library path fixed at build time, in host and Windows form, a
 * runner for the 7z command line that returns its exit code, and whole-file read and write on the
 * host. HandMadeStoredArchive builds a minimal 7z archive holding one file kept by the copy coder.
 * The unpacked size its header states is chosen by the caller, so the header can disagree with the
 * bytes it carries. The number writer, little-endian writer and CRC serve that builder.
 */
#include "tests/bit7z/archive_maker.h"

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/core/paths.h"
#include "tests/support/child_process.h"

namespace bit7z_test {

std::string LibraryHostPath() { return MORVANE_7Z_LIBRARY; }
std::string LibraryPath() { return platform::WindowsPath(MORVANE_7Z_LIBRARY); }

int Run7z(const std::vector<std::string>& args, const std::string& host_dir) {
  std::vector<std::string> argv = {"/usr/bin/7z"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing_support::ChildOptions options;
  options.dir = host_dir;
  options.quiet_stdout = options.quiet_stderr = true;
  options.die_with_parent = false;
  const pid_t pid = testing_support::StartChild(argv, options);
  // A child that could not be started, or that ended without a normal exit such as by a signal,
  // gives -1.
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// The 7z number form: a first byte whose leading one bits count the bytes that follow.
void PutNumber(std::string& out, uint64_t value) {
  // extra counts the bytes after the first and grows while the value needs more than 7*(extra+1)
  // bits; 5 becomes the single byte 05, and 128 becomes 80 80.
  int extra = 0;
  while (extra < 8 && value >= (uint64_t{1} << (7 * (extra + 1)))) ++extra;
  // With eight following bytes, the first byte 0xFF carries no value bits.
  if (extra == 8) {
    out += static_cast<char>(0xFF);
  } else {
    // The mask's extra leading one bits sit above the value's top bits, which fit because the
    // value is below 2^(7*(extra+1)).
    const uint8_t mask = static_cast<uint8_t>(0xFF00 >> extra);
    out += static_cast<char>(mask | static_cast<uint8_t>(value >> (8 * extra)));
  }
  for (int i = 0; i < extra; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void PutLe(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint32_t Crc(const std::string& s) {
  // zlib's crc32 started from 0 is the CRC-32 that 7z headers carry.
  return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

}  // namespace

std::string HandMadeStoredArchive(const std::string& name, const std::string& data, uint64_t declared_size) {
  std::string header;
  header += '\x01';  // header
  header += '\x04';  // main streams
  header += '\x06';  // pack info
  // Pack position 0, then one pack stream.
  PutNumber(header, 0);
  PutNumber(header, 1);
  header += '\x09';  // sizes
  PutNumber(header, data.size());
  header += '\x00';
  header += '\x07';  // unpack info
  header += '\x0B';  // folders
  PutNumber(header, 1);
  header += '\x00';  // not external
  PutNumber(header, 1);  // one coder
  header += '\x01';  // id of one byte, simple coder
  header += '\x00';  // copy
  header += '\x0C';  // unpack sizes
  // The unpacked size the folder claims; passing a value other than data.size() makes the header
  // disagree with the copy coder's output.
  PutNumber(header, declared_size);
  header += '\x00';
  header += '\x00';  // end of streams
  header += '\x05';  // files
  PutNumber(header, 1);
  header += '\x11';  // names
  std::string names;
  names += '\x00';  // not external
  // Names are 16-bit units: each byte is widened with a zero high byte, and a two-byte terminator
  // follows.
  for (unsigned char c : name) {
    names += static_cast<char>(c);
    names += '\x00';
  }
  names += std::string(2, '\0');
  // The property size includes the external flag byte.
  PutNumber(header, names.size());
  header += names;
  header += '\x00';  // end of files
  header += '\x00';  // end of header

  std::string start;
  // The offset counts from the end of the 32-byte signature header, so data.size() places the
  // header right after the data.
  PutLe(start, data.size(), 8);    // next header offset (after the packed data)
  PutLe(start, header.size(), 8);  // next header size
  PutLe(start, Crc(header), 4);
  std::string out = "7z\xBC\xAF\x27\x1C";
  out += '\x00';
  out += '\x04';
  // The CRC of the 20-byte start header comes before it.
  PutLe(out, Crc(start), 4);
  out += start;
  out += data;
  out += header;
  return out;
}

void WriteHostFile(const std::string& host_path, const std::string& data) {
  std::ofstream f(host_path, std::ios::binary | std::ios::trunc);
  f << data;
  // Checking the stream state after writing catches both a failed open and a failed write.
  if (!f) throw std::runtime_error("cannot write " + host_path);
}

std::string ReadHostFile(const std::string& host_path) {
  // Reads the whole file in binary mode into a string.
  std::ifstream f(host_path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace bit7z_test
