// Content for the benchmarks that unpack archives: a folder tree of files of mixed
// compressibility (text of pseudo-words, incompressible bytes, records of slowly changing
// numbers), made reproducibly from a seed, for the 7z program to pack.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace bench_content {

constexpr uint64_t kMiB = 1024 * 1024;

struct Rng {
  uint64_t s;
  uint64_t Next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double Unit() { return static_cast<double>(Next() >> 11) / static_cast<double>(1ull << 53); }
};

// Three kinds of data: text of pseudo-words (kind 0, compresses well), incompressible random
// bytes (kind 1), and records of slowly changing numbers with noise (kind 2, in between).
inline std::string MakeContent(Rng& rng, int kind, uint64_t size, const std::vector<std::string>& words) {
  std::string out;
  out.reserve(size + 64);
  if (kind == 0) {
    while (out.size() < size) {
      const size_t n = 4 + rng.Next() % 12;
      for (size_t i = 0; i < n; ++i) {
        out += words[rng.Next() % words.size()];
        out += ' ';
      }
      out += '\n';
    }
  } else if (kind == 1) {
    while (out.size() < size) {
      const uint64_t v = rng.Next();
      out.append(reinterpret_cast<const char*>(&v), 8);
    }
  } else {
    uint32_t a = static_cast<uint32_t>(rng.Next()), b = 0;
    while (out.size() < size) {
      a += static_cast<uint32_t>(rng.Next() % 16);
      b = static_cast<uint32_t>(rng.Next() % 4 == 0 ? rng.Next() : b);
      const uint16_t tag = static_cast<uint16_t>(rng.Next() % 8);
      out.append(reinterpret_cast<const char*>(&a), 4);
      out.append(reinterpret_cast<const char*>(&b), 4);
      out.append(reinterpret_cast<const char*>(&tag), 2);
      out.append("\0\0\0\0\0\0", 6);
    }
  }
  out.resize(size);
  return out;
}

// How a tree mixes the kinds: `text_percent` of the files are text; of the others,
// `random_percent` are random bytes and the rest records.
struct Mix {
  uint64_t text_percent = 35;
  uint64_t random_percent = 46;
};

// Writes `files` files of `total` bytes in all below `dir` (d00/s0/f00000.txt ...): sizes
// log-uniform from 256 B to 4 MiB plus a large file every 500, scaled to the total. Returns
// the bytes written.
inline uint64_t MakeTree(const std::string& dir, uint64_t total, uint64_t files, uint64_t seed, Mix mix = {}) {
  namespace fs = std::filesystem;
  Rng rng{seed};
  std::vector<std::string> words;
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    const size_t n = 2 + rng.Next() % 9;
    for (size_t k = 0; k < n; ++k) w += static_cast<char>('a' + rng.Next() % 26);
    words.push_back(w);
  }
  std::vector<uint64_t> sizes;
  for (uint64_t i = 0; i < files; ++i) {
    if (i % 500 == 7) sizes.push_back(24 * kMiB + rng.Next() % (16 * kMiB));
    else sizes.push_back(static_cast<uint64_t>(256.0 * std::pow(16384.0, rng.Unit())));
  }
  uint64_t sum = 0;
  for (auto s : sizes) sum += s;
  uint64_t written = 0;
  for (uint64_t i = 0; i < files; ++i) {
    uint64_t size = static_cast<uint64_t>(static_cast<double>(sizes[i]) * static_cast<double>(total) / static_cast<double>(sum));
    if (i + 1 == files) size = total > written ? total - written : 1;
    const std::string sub = fmt::format("{}/d{:02}/s{}", dir, i % 40, (i / 40) % 5);
    fs::create_directories(sub);
    const int kind = static_cast<int>(rng.Next() % 100 < mix.text_percent     ? 0
                                      : rng.Next() % 100 < mix.random_percent ? 1
                                                                              : 2);
    const std::string data = MakeContent(rng, kind, size, words);
    std::ofstream out(fmt::format("{}/f{:05}.{}", sub, i, kind == 0 ? "txt" : "bin"), std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    written += size;
  }
  return written;
}

}  // namespace bench_content
