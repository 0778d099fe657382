// The downloader's parts without a network: the front object's checks, text utilities,
// slicing, the resume index, the temporary file and the hash routines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "src/davor/davor.h"
#include "src/davor/entry_handler.h"
#include "src/davor/hash.h"
#include "src/davor/slice.h"
#include "src/davor/slice_manager.h"
#include "tests/support/machine_fixture.h"

namespace davor {
namespace {

using testing_support::MachineTest;

// ---- Front object -----------------------------------------------------------------------

TEST(DavorFrontTest, FreshDownloaderIsStoppedAndIgnoresControls) {
  // A Davor that has never been started reports STOPPED, and stop, pause and resume on it leave
  // that state unchanged.
  Davor d;
  EXPECT_EQ(d.getDownloadState(), STOPPED);
  d.stop();
  d.pause();
  d.resume();
  EXPECT_EQ(d.getDownloadState(), STOPPED);
  // These are the defaults a caller gets without touching options: one thread, a disk cache of
  // 20971520 bytes and one retry of the file information probe.
  EXPECT_EQ(d.options().thread_num, 1);
  EXPECT_EQ(d.options().disk_cache_size, 20971520);
  EXPECT_EQ(d.options().fetch_file_info_retry_times, 1);
  // The stop event is set while no run is active; SliceManagerTest resets it to behave like a
  // running download.
  EXPECT_TRUE(d.options().stop_event.isSet());
}

TEST(DavorFrontTest, ImmediateFailuresReachFutureAndCallbackOnce) {
  // Each case fails in start's own checks before any transfer begins, so the result is already
  // known when start returns.
  struct Case {
    std::string url, target;
    Result expected;
  } cases[] = {
      {"", "C:\\d\\f.bin", INVALID_URL},
      {"http://x/f", "C:\\d\\", INVALID_TARGET_FILE_PATH},
      {"http://x/f", "C:\\d\\a:b", INVALID_TARGET_FILE_PATH},
      {"http://x/f", "C:\\d\\what?", INVALID_TARGET_FILE_PATH},
      {"http://x/f", "C:\\d\\a|b", INVALID_TARGET_FILE_PATH},
      {"http://x/f", "", INVALID_TARGET_FILE_PATH},
  };
  // The cases cover an empty URL, a target ending in a separator, a colon, question mark or bar
  // inside the name, and an empty target.
  for (const auto& c : cases) {
    Davor d;
    // This is a marker value: if start copied the failing arguments into options before checking
    // them, the marker would be overwritten.
    d.options().url = "previous";
    std::atomic<int> calls{0};
    std::atomic<int> got{-1};
    // The callback counts its calls, so the test can tell that an immediate failure reaches it
    // exactly once, with the same value the future holds.
    auto f = d.start(c.url, c.target, [&](Result r) { ++calls; got = r; }, nullptr, nullptr);
    EXPECT_EQ(f.get(), c.expected) << c.url << " " << c.target;
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(got.load(), c.expected);
    EXPECT_EQ(d.options().url, "previous") << "options stay unchanged";
  }
}

// setThreadNum clamps into 1..100: zero and negatives become 1, 101 becomes 100, and values inside
// the range pass unchanged.
TEST(DavorFrontTest, SetThreadNumBounds) {
  Davor d;
  struct Case {
    int in, out;
  } cases[] = {{0, 1}, {-5, 1}, {7, 7}, {100, 100}, {101, 100}};
  for (auto c : cases) {
    d.setThreadNum(c.in);
    EXPECT_EQ(d.options().thread_num, c.out) << c.in;
  }
}

// On success isValidTargetPath fills full with an absolute path in normal form. Forward slashes
// become backslashes, the drive letter becomes upper case, . and .. are resolved, doubled
// separators collapse, and trailing periods and blanks are cut from each part. A path ending in a
// separator, a name left empty, or a quote, star or angle bracket in the name is refused.
TEST(DavorFrontTest, TargetPathCheckGivesFullPath) {
  struct Case {
    const char* in;
    bool ok;
    const char* full;
  } cases[] = {
      {"C:/Data/Component/a.7z", true, "C:\\Data\\Component\\a.7z"},
      {"c:\\a\\.\\b\\..\\c.bin", true, "C:\\a\\c.bin"},
      {"C:\\a\\\\b.bin", true, "C:\\a\\b.bin"},
      {"C:\\a\\b\\", false, ""},
      {"C:\\a.\\b.bin. ", true, "C:\\a\\b.bin"},  // Windows drops those periods and blanks
      {"C:\\a\\b.bin...", true, "C:\\a\\b.bin"},
      {"C:\\a\\ . ", false, ""},  // nothing of the name is left
      {"C:\\a\\\"b\"", false, ""},
      {"C:\\a\\b*", false, ""},
      {"C:\\a\\<b>", false, ""},
  };
  // full is compared only when the path is accepted; for a refused path the test makes no claim
  // about its content.
  for (const auto& c : cases) {
    std::string full;
    EXPECT_EQ(isValidTargetPath(c.in, full), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(full, c.full) << c.in;
    }
  }
  // A relative target is resolved against the process's current folder, so the same argument names
  // different files from different working folders.
  std::string full;
  ASSERT_TRUE(isValidTargetPath("rel\\file.bin", full));
  EXPECT_TRUE(platform::IsAbsolutePath(full)) << full;
  EXPECT_EQ(full, platform::JoinPath(platform::CurrentDirectory(), "rel\\file.bin")) << "below the current folder";
}

TEST(DavorFrontTest, TextUtilities) {
  // Hash and MD5 texts are compared with the platform's ASCII-only helpers.
  EXPECT_TRUE(platform::EqualsNoCase("ABC", "abc"));
  // Strings of different lengths never compare equal, even when one is a prefix of the other.
  EXPECT_FALSE(platform::EqualsNoCase("abc", "abcd"));
  // Only A to Z are lowered; bytes at or above 0x80 pass through untouched.
  EXPECT_EQ(platform::ToLowerAscii("AbC\xC3\x84z"), "abc\xC3\x84z");
  // resultName maps each numeric Result to its enum name; 33 still has a name, and 34 yields
  // UNKNOWN.
  EXPECT_STREQ(resultName(0), "SUCCESSED");
  EXPECT_STREQ(resultName(33), "NOT_CLEARLY_RESULT");
  EXPECT_STREQ(resultName(28), "SLICE_DOWNLOAD_FAILED");
  EXPECT_STREQ(resultName(34), "UNKNOWN");
}

// outputVerbose formats in printf style and hands the whole text to verbose_callback, so a
// 5000-character argument is not cut short.
TEST(DavorFrontTest, LongVerboseTextArrivesWhole) {
  Options o;
  std::string got;
  o.verbose_callback = [&](const std::string& t) { got = t; };
  std::string big(5000, 'x');
  outputVerbose(&o, "<%s>", big.c_str());
  EXPECT_EQ(got, "<" + big + ">");
  // A null format is accepted and leaves got at the 5002 characters of the previous call.
  outputVerbose(&o, nullptr);
  EXPECT_EQ(got.size(), 5002u);
}

// writeHeaderCallback has libcurl's header callback signature: it parses the line into the
// FileInfo passed as userdata and returns size times nmemb to accept it.
TEST(DavorProbeTest, HeaderLinesFillTheFileInformation) {
  struct Case {
    const char* line;
    int64_t length;
    const char* md5;
    bool ranges;
  } cases[] = {
      {"Content-Length: 1234\r\n", 1234, "", true},
      {"content-length:   1234\r\n", 1234, "", true},  // more blanks after the colon
      {"Content-Length: \t77\r\n", 77, "", true},
      {"Content-Length: 12ab\r\n", 12, "", true},
      {"Content-Length: abc\r\n", 0, "", true},
      {"Content-Length: 99999999999999999999999\r\n", INT64_MAX, "", true},
      {"Content-Length:1234\r\n", -1, "", true},  // no ": ", not read
      {"Content-MD5: AbC==\r\n", -1, "AbC==", true},
      {"Accept-Ranges: NONE\r\n", -1, "", false},
      {"Accept-Ranges: bytes\r\n", -1, "", true},
      {"Accept-Ranges: none \r\n", -1, "", true},
      // A bare LF ends a line too; the value keeps every byte before it.
      {"Content-Length: 5\n", 5, "", true},
      {"Content-Length: 123456\n", 123456, "", true},
      {"Content-MD5: AbC==\n", -1, "AbC==", true},
      {"Accept-Ranges: none\n", -1, "", false},
      {"Content-MD5: AbC==", -1, "AbC==", true},  // no line end at all
  };
  // Header names match without regard to case, and the value starts after ": " plus any further
  // blanks or tabs. Content-Length reads only the leading digits: 12ab gives 12, no digits give 0,
  // and too many digits saturate at INT64_MAX. Without the blank after the colon the line is
  // ignored and the length stays -1. Accept-Ranges is cleared only by a value equal to none,
  // ignoring case, so a trailing blank keeps ranges on.
  for (const auto& c : cases) {
    FileInfo info;
    std::string line = c.line;
    EXPECT_EQ(EntryHandler::writeHeaderCallback(line.data(), 1, line.size(), &info), line.size()) << c.line;
    EXPECT_EQ(info.content_length, c.length) << c.line;
    EXPECT_EQ(info.content_md5, c.md5) << c.line;
    EXPECT_EQ(info.accept_ranges, c.ranges) << c.line;
  }
  // The validators of the version probed are kept as sent.
  FileInfo validators;
  // ETag keeps its quotes, and Last-Modified and Content-Type keep their full text, each without
  // the line end.
  for (std::string line : {"ETag: \"5-a\"\r\n", "Last-Modified: Tue, 01 Jul 2025 10:00:00 GMT\r\n", "Content-Type: x/y\n"})
    EntryHandler::writeHeaderCallback(line.data(), 1, line.size(), &validators);
  EXPECT_EQ(validators.etag, "\"5-a\"");
  EXPECT_EQ(validators.last_modified, "Tue, 01 Jul 2025 10:00:00 GMT");
  EXPECT_EQ(validators.content_type, "x/y");
  // Each response's headers replace those of the one before it (a redirect's own length and
  // validators).
  FileInfo info;
  // A status line starts a new response and resets the FileInfo. After the final 200, the 302's
  // length and ETag are gone, and with no headers following it the length is back to unknown.
  for (std::string line : {"HTTP/1.1 302 Found\r\n", "Content-Length: 5\r\n", "ETag: \"r\"\r\n", "HTTP/1.1 200 OK\r\n"})
    EntryHandler::writeHeaderCallback(line.data(), 1, line.size(), &info);
  EXPECT_EQ(info.content_length, -1);
  EXPECT_EQ(info.etag, "");
  std::string line = "Content-Length: 5\r\n";
  // Without a FileInfo the callback returns a count other than the one it was given, which makes
  // libcurl abort the transfer.
  EXPECT_EQ(EntryHandler::writeHeaderCallback(line.data(), 1, line.size(), nullptr), static_cast<size_t>(-1));
}

TEST(DavorProbeTest, ContentRangeValues) {
  struct Case {
    const char* value;
    bool ok;
    int64_t first, last, total;
  } cases[] = {
      {"bytes 0-99/1000", true, 0, 99, 1000},
      {"BYTES 10-10/11", true, 10, 10, 11},
      {"bytes 5-9/*", true, 5, 9, -1},
      {"bytes  5-9/10 ", true, 5, 9, 10},
      {"bytes 5-9/9", false, 0, 0, 0},     // the last byte lies past the total
      {"bytes 9-5/10", false, 0, 0, 0},
      {"bytes */10", false, 0, 0, 0},      // an unsatisfied range carries no bytes
      {"bytes 0-99", false, 0, 0, 0},
      {"items 0-9/10", false, 0, 0, 0},
      {"bytes 0-9/10, 20-29/40", false, 0, 0, 0},
      {"bytes -1-9/10", false, 0, 0, 0},
      {"bytes 0-99999999999999999999/1", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    int64_t first = 0, last = 0, total = 0;
    ASSERT_EQ(ParseContentRange(c.value, first, last, total), c.ok) << c.value;
    // On failure the outputs are not compared; the test makes no claim about them.
    if (!c.ok) continue;
    EXPECT_EQ(first, c.first) << c.value;
    EXPECT_EQ(last, c.last) << c.value;
    EXPECT_EQ(total, c.total) << c.value;
  }
}

// wait returns whether the event was set within the timeout: 10 runs out while the event is unset,
// then a set from another thread ends a wait that allows 10000.
TEST(DavorFrontTest, EventWaitsAndWakes) {
  Event e(false);
  EXPECT_FALSE(e.isSet());
  EXPECT_FALSE(e.wait(10));
  std::thread t([&] { e.set(); });
  EXPECT_TRUE(e.wait(10000));
  t.join();
  // reset returns the event to unset after a wait has already seen it set.
  e.reset();
  EXPECT_FALSE(e.isSet());
}

// ---- Slicing and the resume index -------------------------------------------------------

class SliceManagerTest : public MachineTest {
 protected:
  void SetUp() override {
    options_.stop_event.reset();  // as while a run is active
    // The target and URL match what WriteIndex puts into its indexes, so an index differs only in
    // the keys a case tweaks.
    options_.target_file_path = "C:\\Dl\\file.bin";
    options_.url = "http://h/file.bin";
  }
  // redirect defaults to the URL itself, matching WriteIndex's redirect_url; a file size of -1
  // means the size is unknown.
  std::shared_ptr<SliceManager> Make(int64_t size, const std::string& redirect = "http://h/file.bin") {
    auto m = std::make_shared<SliceManager>(&options_, redirect);
    m->setFileSize(size);
    return m;
  }
  // Each row is {index, begin, end}, with end inclusive. clearSlices runs before returning, so
  // each cut starts without the slices of the one before.
  std::vector<std::array<int64_t, 3>> Cut(int policy, int64_t param, int64_t size, bool ranges = true) {
    options_.slice_policy = policy;
    options_.slice_policy_param = param;
    auto m = Make(size);
    // makeSlices reports SUCCESSED even for the policies below that produce no slices.
    EXPECT_EQ(m->makeSlices(ranges), SUCCESSED);
    std::vector<std::array<int64_t, 3>> out;
    for (auto& s : m->slices()) out.push_back({s->index(), s->begin(), s->end()});
    m->clearSlices();
    return out;
  }
  Options options_;
};

using Cuts = std::vector<std::array<int64_t, 3>>;

TEST_F(SliceManagerTest, SlicePolicies) {
  // SLICE_AUTO keeps 15728640 bytes as one slice; one byte more gives a first slice of 10485760
  // bytes and a second of the remaining 5242881.
  EXPECT_EQ(Cut(SLICE_AUTO, 0, 15728640), (Cuts{{1, 0, 15728639}}));
  EXPECT_EQ(Cut(SLICE_AUTO, 0, 15728641), (Cuts{{1, 0, 10485759}, {2, 10485760, 15728640}}));
  // By count 3 over 10 bytes the slices hold 3, 3 and 4 bytes, the last taking the remainder; by
  // size 4 they hold 4, 4 and 2.
  EXPECT_EQ(Cut(SLICE_BY_COUNT, 3, 10), (Cuts{{1, 0, 2}, {2, 3, 5}, {3, 6, 9}}));
  EXPECT_EQ(Cut(SLICE_BY_SIZE, 4, 10), (Cuts{{1, 0, 3}, {2, 4, 7}, {3, 8, 9}}));
  // More slices than bytes, a slice size of zero, or an unknown policy number all give no slices
  // at all.
  EXPECT_EQ(Cut(SLICE_BY_COUNT, 11, 10), Cuts{});
  EXPECT_EQ(Cut(SLICE_BY_SIZE, 0, 10), Cuts{});
  EXPECT_EQ(Cut(9, 4, 10), Cuts{});
  // Without range support, or with an unknown size, there is one slice of index 0 whose end is -1,
  // meaning an open range.
  EXPECT_EQ(Cut(SLICE_AUTO, 0, 100, false), (Cuts{{0, 0, -1}}));
  EXPECT_EQ(Cut(SLICE_AUTO, 0, -1), (Cuts{{0, 0, -1}}));
}

// makeSlices creates the temporary file, named the target plus .davor, in the target's folder at
// the full file size before any byte arrives; the index path is the target plus .efdindex.
TEST_F(SliceManagerTest, TemporaryFileIsPreSizedInItsFolder) {
  auto m = Make(12345);
  ASSERT_EQ(m->makeSlices(true), SUCCESSED);
  EXPECT_EQ(platform::FileSize("C:\\Dl\\file.bin.davor"), std::optional<uint64_t>(12345));
  EXPECT_EQ(m->indexFilePath(), "C:\\Dl\\file.bin.efdindex");
  EXPECT_EQ(SliceManager::getIndexFilePath("file.bin"), "file.bin.efdindex");
  m->clearSlices();
}

// The index is the 29-byte magic text followed directly by compact JSON with sorted keys and
// slices listed by index. Fresh slices have capacity 0. update_time is read back from the file
// because it holds the time of writing.
TEST_F(SliceManagerTest, IndexIsMagicAndCompactSortedJson) {
  options_.slice_policy = SLICE_BY_COUNT;
  options_.slice_policy_param = 2;
  auto m = Make(10);
  // setValidators before makeSlices stores the probe's ETag and Last-Modified in the index, with
  // the ETag's quotes escaped by JSON.
  m->setValidators("\"5-a\"", "Sun, 13 Dec 2026 10:00:00 GMT");
  ASSERT_EQ(m->makeSlices(true), SUCCESSED);
  ASSERT_TRUE(m->flushIndexFile());
  std::string text;
  ASSERT_EQ(platform::ReadFileBytes("C:\\Dl\\file.bin.efdindex", text), 0u);
  ASSERT_GT(text.size(), 29u);
  EXPECT_EQ(text.substr(0, 29), "DAVOR:EASY-FILE-DOWNLOAD(2.0)");
  std::string json = text.substr(29);
  auto j = nlohmann::json::parse(json);
  std::string expected = std::string("{\"content_md5\":\"\",\"etag\":\"\\\"5-a\\\"\",\"file_size\":10,") +
                         "\"last_modified\":\"Sun, 13 Dec 2026 10:00:00 GMT\",\"redirect_url\":\"http://h/file.bin\"," +
                         "\"slices\":[{\"begin\":0,\"capacity\":0,\"end\":4,\"index\":1},{\"begin\":5,\"capacity\":0,"
                         "\"end\":9,\"index\":2}],\"target_tmp_file_path\":\"C:\\\\Dl\\\\file.bin.davor\",\"update_time\":" +
                         std::to_string(j["update_time"].get<int64_t>()) + ",\"url\":\"http://h/file.bin\"}";
  EXPECT_EQ(json, expected);
  m->clearSlices();
}

// Index slices from {begin, capacity, end, index} rows.
nlohmann::json Slices(std::vector<std::array<int64_t, 4>> rows) {
  // The row order begin, capacity, end, index follows the sorted key order of the saved JSON.
  nlohmann::json a = nlohmann::json::array();
  for (auto r : rows) {
    nlohmann::json o = nlohmann::json::object();
    o["begin"] = r[0];
    o["capacity"] = r[1];
    o["end"] = r[2];
    o["index"] = r[3];
    a.push_back(o);
  }
  return a;
}

// Writes an index of two slices for a 10-byte file, with the given tweaks, and a temporary
// file of `tmp_size` bytes.
void WriteIndex(const nlohmann::json& patch, int64_t tmp_size = 10, const std::string& magic = kIndexMagic) {
  // The base index fits SetUp and Make: two 5-byte slices, the first with capacity 5 and the
  // second with 2, and an update_time of now so the index only expires when a case asks.
  nlohmann::json j = nlohmann::json::object();
  j["content_md5"] = "abc";
  j["file_size"] = 10;
  j["redirect_url"] = "http://h/file.bin";
  j["slices"] = Slices({{0, 5, 4, 1}, {5, 2, 9, 2}});
  j["target_tmp_file_path"] = "C:\\Dl\\file.bin.davor";
  j["update_time"] = static_cast<int64_t>(time(nullptr));
  j["url"] = "http://h/file.bin";
  // merge_patch overrides keys of the base, and a null value deletes a key, which the missing key
  // case uses to drop url.
  if (patch.is_object()) j.merge_patch(patch);
  platform::CreateDirectories("C:\\Dl");
  platform::WriteFileBytes("C:\\Dl\\file.bin.efdindex", magic + j.dump());
  // A negative tmp_size writes no temporary file and leaves any earlier one in place, so such
  // cases delete or replace it themselves.
  if (tmp_size >= 0) platform::WriteFileBytes("C:\\Dl\\file.bin.davor", std::string(tmp_size, 'x'));
}

TEST_F(SliceManagerTest, ValidIndexResumesEachSliceWhereItStopped) {
  // Verbose texts are collected so that a refusal's explanation is printed when the assertion
  // fails.
  std::string texts;
  options_.verbose_callback = [&](const std::string& t) { texts += t; };
  WriteIndex({});
  auto m = Make(-1);
  // loadExistSlice takes the probed size and the server MD5; the file size then comes from the
  // index, even though Make passed -1.
  ASSERT_EQ(m->loadExistSlice(10, "ABC"), SUCCESSED) << texts;
  ASSERT_EQ(m->slices().size(), 2u);
  // Slice 1 spans 5 bytes with capacity 5, so it loads as COMPLETED; slice 2 has 2 of 5 and waits
  // as IDLE. The downloaded size sums the capacities: 5 + 2 = 7.
  EXPECT_EQ(m->slices()[0]->status(), COMPLETED);
  EXPECT_EQ(m->slices()[1]->status(), IDLE);
  EXPECT_EQ(m->slices()[1]->capacity(), 2);
  EXPECT_EQ(m->getDownloadedSize(), 7);
  EXPECT_EQ(m->fileSize(), 10);
  m->clearSlices();
}

TEST_F(SliceManagerTest, UnusableIndexesAreRefused) {
  struct Case {
    const char* name;
    std::function<void()> write;
    std::function<void()> cleanup;
    Result expected;
  } cases[] = {
      {"missing", [] {}, [] {}, OPEN_INDEX_FILE_FAILED},
      {"truncated magic", [] { platform::CreateDirectories("C:\\Dl"); platform::WriteFileBytes("C:\\Dl\\file.bin.efdindex", "DAVOR:EASY"); }, [] {},
       INVALID_INDEX_FORMAT},
      {"other version", [] { WriteIndex({}, 10, "DAVOR:EASY-FILE-DOWNLOAD(2.1)"); }, [] {}, INVALID_INDEX_FORMAT},
      {"not json", [] { platform::WriteFileBytes("C:\\Dl\\file.bin.efdindex", std::string(kIndexMagic) + "{\"file"); },
       [] {}, INVALID_INDEX_FORMAT},
      {"missing key", [] { WriteIndex({{"url", nullptr}}); }, [] {}, INVALID_INDEX_FORMAT},
      {"wrong type", [] { WriteIndex({{"file_size", "10"}}); }, [] {}, INVALID_INDEX_FORMAT},
      {"size as a fraction", [] { WriteIndex({{"file_size", 10.0}}); }, [] {}, INVALID_INDEX_FORMAT},
      {"time as a flag", [] { WriteIndex({{"update_time", true}}); }, [] {}, INVALID_INDEX_FORMAT},
      {"capacity as a fraction", [] {
         // 10.0 is an integral value stored as a floating point number, and the loader still
         // refuses it.
         auto slices = Slices({{0, 5, 4, 1}, {5, 2, 9, 2}});
         slices[0]["capacity"] = 5.0;
         WriteIndex({{"slices", slices}});
       }, [] {}, INVALID_INDEX_FORMAT},
      {"slices not a list", [] { WriteIndex({{"slices", {{"a", Slices({{0, 5, 9, 1}})[0]}}}}); }, [] {},
       INVALID_INDEX_FORMAT},
      {"other size", [] { WriteIndex({{"file_size", 11}}); }, [] {}, TMP_FILE_EXPIRED},
      {"other url", [] { WriteIndex({{"url", "http://h/other.bin"}}); }, [] {}, URL_DIFFERENT},
      {"other redirect", [] { WriteIndex({{"redirect_url", "http://mirror/file.bin"}}); }, [] {},
       REDIRECT_URL_DIFFERENT},
      {"tmp file size", [] { WriteIndex({}, 9); }, [] {}, TMP_FILE_SIZE_ERROR},
      {"tmp file missing", [] { WriteIndex({}, -1); platform::DeleteFileAt("C:\\Dl\\file.bin.davor"); }, [] {},
       TMP_FILE_CANNOT_RW},
      {"tmp path elsewhere", [] { WriteIndex({{"target_tmp_file_path", "C:\\Windows\\win.ini"}}); }, [] {},
       TMP_FILE_CANNOT_RW},
      {"tmp path is a folder", [] {
         // The temporary path must be a file, so the file is removed and a folder is put in its
         // place.
         WriteIndex({}, -1);
         platform::DeleteFileAt("C:\\Dl\\file.bin.davor");
         platform::CreateDirectories("C:\\Dl\\file.bin.davor");
       }, [] { platform::RemoveTree("C:\\Dl\\file.bin.davor"); }, TMP_FILE_CANNOT_RW},
      {"slices overlap", [] {
         // Slice 1 ends at 6 while slice 2 begins at 5, so bytes 5 and 6 fall in both.
         WriteIndex({{"slices", Slices({{0, 5, 6, 1}, {5, 2, 9, 2}})}});
       }, [] {}, INVALID_INDEX_FORMAT},
      {"capacity past slice", [] {
         // A capacity of 9 exceeds the 5 bytes that slice 1 spans.
         WriteIndex({{"slices", Slices({{0, 9, 4, 1}, {5, 2, 9, 2}})}});
       }, [] {}, INVALID_INDEX_FORMAT},
      {"expired", [] { WriteIndex({{"update_time", static_cast<int64_t>(time(nullptr)) - 100}}); }, [] {},
       TMP_FILE_EXPIRED},
      {"validator not text", [] { WriteIndex({{"etag", 5}}); }, [] {}, INVALID_INDEX_FORMAT},
  };
  for (auto& c : cases) {
    // The index is removed first, so the missing case finds none and no case reads one left by the
    // case before.
    platform::DeleteFileAt("C:\\Dl\\file.bin.efdindex");
    c.write();
    // Expiry is on only for the expired case, at 60 seconds against an index 100 seconds old; -1
    // turns it off so the other cases cannot expire.
    options_.tmp_file_expire_seconds = std::string(c.name) == "expired" ? 60 : -1;
    auto m = Make(-1);
    // An absent index gives OPEN_INDEX_FILE_FAILED. Bad magic, bad JSON, wrong types, non-integral
    // numbers, overlapping slices or a capacity past a slice give INVALID_INDEX_FORMAT. A size
    // that differs from the probe's, or an old index, gives TMP_FILE_EXPIRED. A different URL or
    // redirect, a wrong temporary file size, and a temporary path that is missing, names another
    // file or is a folder each have their own code.
    EXPECT_EQ(m->loadExistSlice(10, "abc"), c.expected) << c.name;
    // clearSlices releases whatever loadExistSlice built, so the next Make starts with no slices.
    m->clearSlices();
    // The folder case removes its folder, or later cases could not write their temporary file at
    // that path.
    c.cleanup();
  }
}

// The index keeps the validators of the version its bytes belong to; a server that now names
// another version, or drops a validator the index has, gets a fresh download. An index
// without validators (as written before they were kept) still resumes.
TEST_F(SliceManagerTest, IndexOfAnotherVersionIsNotResumed) {
  // ETags compare without the W/ weak prefix. A validator saved as empty is not compared. One
  // saved with a value must come back equal from the probe, and an empty probe value counts as a
  // change.
  const std::string etag = "\"1f-5\"", date = "Sun, 13 Dec 2026 10:00:00 GMT";
  struct Case {
    const char* name;
    nlohmann::json saved;  // index keys
    std::string etag, modified;  // the probe's
    Result result;
  } cases[] = {
      {"same version", {{"etag", etag}, {"last_modified", date}}, etag, date, SUCCESSED},
      {"same, weak tag now", {{"etag", etag}, {"last_modified", date}}, "W/" + etag, date, SUCCESSED},
      {"other tag", {{"etag", etag}, {"last_modified", date}}, "\"1f-6\"", date, TMP_FILE_EXPIRED},
      {"other date", {{"etag", etag}, {"last_modified", date}}, etag, "Mon, 14 Dec 2026 10:00:00 GMT", TMP_FILE_EXPIRED},
      {"tag dropped", {{"etag", etag}, {"last_modified", date}}, "", date, TMP_FILE_EXPIRED},
      {"date dropped", {{"etag", ""}, {"last_modified", date}}, etag, "", TMP_FILE_EXPIRED},
      {"only a date saved", {{"etag", ""}, {"last_modified", date}}, etag, date, SUCCESSED},
      {"none saved, none now", {{"etag", ""}, {"last_modified", ""}}, "", "", SUCCESSED},
      {"index without the keys", nlohmann::json::object(), etag, date, SUCCESSED},
  };
  for (const auto& c : cases) {
    // An empty patch object adds no etag or last_modified key, giving an index without validators.
    WriteIndex(c.saved);
    auto m = Make(-1);
    // setValidators stands for the probe here, supplying the values the server sends now.
    m->setValidators(c.etag, c.modified);
    EXPECT_EQ(m->loadExistSlice(10, "abc"), c.result) << c.name;
    m->clearSlices();
  }
}

TEST_F(SliceManagerTest, ServerMd5ComparedOnlyWhenAsked) {
  // The index stores abc; with use_content_md5 on, the comparison ignores case, so ABC matches and
  // other does not.
  WriteIndex({});
  struct Case {
    bool use_md5;
    const char* server_md5;
    Result result;
  } cases[] = {{false, "ABC", SUCCESSED}, {false, "other", SUCCESSED}, {true, "ABC", SUCCESSED},
               {true, "other", TMP_FILE_EXPIRED}};
  for (const auto& c : cases) {
    // With use_content_md5 off, the server MD5 is not compared at all.
    options_.use_content_md5 = c.use_md5;
    auto m = Make(-1);
    EXPECT_EQ(m->loadExistSlice(10, c.server_md5), c.result) << c.use_md5 << " " << c.server_md5;
    m->clearSlices();
  }
}

TEST_F(SliceManagerTest, SizeAndHashCheck) {
  // "abc" as a three-byte file in one slice.
  options_.slice_policy = SLICE_BY_COUNT;
  // One slice covers all three bytes, so the whole file is that slice's bytes.
  options_.slice_policy_param = 1;
  auto m = Make(3);
  ASSERT_EQ(m->makeSlices(true), SUCCESSED);
  auto& s = m->slices()[0];
  // Two of three bytes are written; with a known size the byte count decides, and a short count
  // means a failed slice.
  ASSERT_TRUE(s->onWriteBody("ab", 2));
  EXPECT_EQ(m->checkFileHash(true), SLICE_DOWNLOAD_FAILED) << "one byte short";
  ASSERT_TRUE(s->onWriteBody("c", 1));
  EXPECT_EQ(m->checkFileHash(false), SUCCESSED);

  struct Case {
    int type;
    std::string expected;
    Result result;
  } cases[] = {
      {MD5, "900150983CD24FB0D6963F7D28E17F72", SUCCESSED},
      {CRC32, "352441c2", SUCCESSED},
      {SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d", SUCCESSED},
      {SHA256, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", SUCCESSED},
      {MD5, "900150983cd24fb0d6963f7d28e17f73", HASH_VERIFY_NOT_PASS},
      {7, "900150983cd24fb0d6963f7d28e17f72", CALCULATE_HASH_FAILED},
  };
  // Expected hashes compare without regard to case. CRC32 uses eight hex digits, a wrong last
  // digit fails verification, and type 7 names no known hash, so the calculation fails.
  for (const auto& c : cases) {
    options_.hash_type = c.type;
    options_.expected_hash = c.expected;
    // VERIFY_ALWAYS digests the file even though its size already matched.
    options_.hash_verify_policy = VERIFY_ALWAYS;
    EXPECT_EQ(m->checkFileHash(true), c.result) << c.type << " " << c.expected;
    options_.hash_verify_policy = VERIFY_IF_SIZE_UNKNOWN;
    EXPECT_EQ(m->checkFileHash(true), SUCCESSED) << "known size: the size alone decides";
  }
  m->clearSlices();
}

TEST_F(SliceManagerTest, UnknownSizeNeedsAHashToBeClear) {
  auto m = Make(-1);
  ASSERT_EQ(m->makeSlices(true), SUCCESSED);
  ASSERT_TRUE(m->slices()[0]->onWriteBody("abc", 3));
  // flushAllSlices puts the written bytes into the temporary file before the check reads it.
  ASSERT_TRUE(m->flushAllSlices());
  // With no size to compare and no hash asked for, the three bytes cannot be confirmed, so the
  // result is NOT_CLEARLY_RESULT rather than success.
  EXPECT_EQ(m->checkFileHash(true), NOT_CLEARLY_RESULT);
  options_.hash_verify_policy = VERIFY_IF_SIZE_UNKNOWN;
  options_.hash_type = SHA256;
  options_.expected_hash = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  // VERIFY_IF_SIZE_UNKNOWN with a matching SHA256 turns the unclear case into SUCCESSED.
  EXPECT_EQ(m->checkFileHash(true), SUCCESSED);
  m->clearSlices();
}

TEST_F(SliceManagerTest, FailedCheckNeverMovesTheFile) {
  options_.slice_policy = SLICE_BY_COUNT;
  options_.slice_policy_param = 1;
  // hash_type keeps its default here, and the 32-digit expectations are checked as MD5.
  options_.expected_hash = "00000000000000000000000000000000";
  auto m = Make(3);
  ASSERT_EQ(m->makeSlices(true), SUCCESSED);
  ASSERT_TRUE(m->slices()[0]->onWriteBody("abc", 3));
  // The slice is marked COMPLETED, as a finished transfer would leave it.
  m->slices()[0]->setStatus(COMPLETED);
  // A failed check leaves the temporary file and the index in place, so the same manager can check
  // and finish again once the expectation is right.
  EXPECT_EQ(m->finishDownload(true), HASH_VERIFY_NOT_PASS);
  EXPECT_FALSE(platform::PathExists("C:\\Dl\\file.bin"));
  EXPECT_TRUE(platform::PathExists("C:\\Dl\\file.bin.davor"));
  EXPECT_TRUE(platform::PathExists("C:\\Dl\\file.bin.efdindex"));
  options_.expected_hash = "900150983cd24fb0d6963f7d28e17f72";
  // On success the temporary file becomes the target with its bytes, and the index is deleted.
  EXPECT_EQ(m->finishDownload(true), SUCCESSED);
  std::string data;
  EXPECT_EQ(platform::ReadFileBytes("C:\\Dl\\file.bin", data), 0u);
  EXPECT_EQ(data, "abc");
  EXPECT_FALSE(platform::PathExists("C:\\Dl\\file.bin.davor"));
  EXPECT_FALSE(platform::PathExists("C:\\Dl\\file.bin.efdindex"));
  m->clearSlices();
}

// ---- Slices and the temporary file ------------------------------------------------------

TEST(DavorRunTest, ReceiveThreadsAreFewAndNeverMoreThanCoresOrThreads) {
  // All cases fit the smallest of 4, the thread count, the worker count and the core count, raised
  // to at least 1; zero workers or an unknown core count give one receiver.
  struct Case {
    int thread_num;
    int64_t workers;
    unsigned cores;
    int receivers;
  } cases[] = {
      {8, 8, 8, 4}, {16, 16, 32, 4}, {8, 8, 2, 2}, {2, 2, 8, 2}, {8, 3, 8, 3},
      {1, 1, 8, 1}, {8, 0, 8, 1}, {8, 8, 0, 1},  // an unknown core count counts as one
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReceiverCount(c.thread_num, c.workers, c.cores), c.receivers)
        << c.thread_num << " threads, " << c.workers << " workers, " << c.cores << " cores";
}

TEST_F(SliceManagerTest, CacheBuffersAreReusedWithinTheCacheSize) {
  options_.disk_cache_size = 300;
  auto m = Make(1000);
  // Two 100-byte buffers are taken; one returned to the pool is handed out again by the next take
  // of the same size.
  CacheBuffer a = m->takeCache(100);
  CacheBuffer b = m->takeCache(100);
  ASSERT_TRUE(a && b);
  char* first = a.get();
  m->giveCache(std::move(a));
  CacheBuffer again = m->takeCache(100);
  EXPECT_EQ(again.get(), first) << "a returned buffer is taken again, not mapped anew";
  m->giveCache(std::move(again));
  m->giveCache(std::move(b));
  // A larger share than the pooled buffers makes room within the cache size.
  CacheBuffer big = m->takeCache(250);
  ASSERT_TRUE(big);
  // The deleter records each buffer's size: 250 here, although the pool held two 100-byte buffers.
  EXPECT_EQ(big.get_deleter().size, 250u);
}

TEST_F(SliceManagerTest, CacheWritesAndSavePolicies) {
  options_.slice_policy = SLICE_BY_COUNT;
  options_.slice_policy_param = 1;
  auto m = Make(1000);
  ASSERT_EQ(m->makeSlices(true), SUCCESSED);
  auto s = m->slices()[0];
  // start needs a multi handle, but curl_multi_perform is never called, so no request goes out.
  CURLM* multi = curl_multi_init();
  // A started slice gets a cache of the given size; no transfer is driven here.
  ASSERT_EQ(s->start(multi, 100, -1), SUCCESSED);
  // With a 100-byte cache, 80 bytes fit and stay cached. The next 30 would make 110, so the 80 go
  // to the file first. Then 150 exceed the whole cache, so the cached 30 are written and the 150
  // go straight to the file: 80 + 30 + 150 = 260 on disk. The last 3 bytes are cached, so bytes()
  // is 260 + 3 = 263.
  std::string a(80, 'a'), b(30, 'b'), c(150, 'c');
  ASSERT_TRUE(s->onWriteBody(a.data(), 80));
  // capacity counts bytes already in the temporary file; cached counts bytes still held in memory.
  EXPECT_EQ(s->capacity(), 0);
  EXPECT_EQ(s->cached(), 80);
  ASSERT_TRUE(s->onWriteBody(b.data(), 30));  // 80 written, 30 cached
  EXPECT_EQ(s->capacity(), 80);
  EXPECT_EQ(s->cached(), 30);
  ASSERT_TRUE(s->onWriteBody(c.data(), 150));  // 30 written, 150 straight through
  EXPECT_EQ(s->capacity(), 260);
  EXPECT_EQ(s->cached(), 0);
  ASSERT_TRUE(s->onWriteBody("xyz", 3));
  EXPECT_EQ(s->bytes(), 263);

  // Stopping a downloading slice under the default policy drops its bytes.
  EXPECT_EQ(s->stop(), SUCCESSED);
  EXPECT_EQ(s->bytes(), 0);

  options_.slice_save_policy = DISCARD_FAILED_ONLY;
  // start on the same slice after stop reopens it with a fresh 100-byte cache.
  ASSERT_EQ(s->start(multi, 100, -1), SUCCESSED);
  ASSERT_TRUE(s->onWriteBody(a.data(), 80));
  s->setStatus(FAILED);
  EXPECT_EQ(s->stop(), SUCCESSED);
  EXPECT_EQ(s->bytes(), 0) << "a failed slice loses its bytes under policy 1";

  // Under KEEP_ALL, stop writes the failed slice's 80 cached bytes at offset 0 of the temporary
  // file and counts them as capacity.
  options_.slice_save_policy = KEEP_ALL;
  ASSERT_EQ(s->start(multi, 100, -1), SUCCESSED);
  ASSERT_TRUE(s->onWriteBody(a.data(), 80));
  s->setStatus(FAILED);
  EXPECT_EQ(s->stop(), SUCCESSED);
  EXPECT_EQ(s->capacity(), 80) << "cache written and kept";
  std::string data;
  platform::ReadFileBytes("C:\\Dl\\file.bin.davor", data);
  EXPECT_EQ(data.substr(0, 80), a);
  curl_multi_cleanup(multi);
  m->clearSlices();
}

TEST_F(SliceManagerTest, NothingIsWrittenPastASliceEnd) {
  options_.slice_policy = SLICE_BY_COUNT;
  // Two slices of 5 bytes each: bytes 0 to 4 and 5 to 9.
  options_.slice_policy_param = 2;
  auto m = Make(10);
  ASSERT_EQ(m->makeSlices(true), SUCCESSED);
  auto first = m->slices()[0];
  // A body longer than the slice is cut at the slice end: onWriteBody returns false, and the slice
  // is flagged as overflowed yet complete.
  EXPECT_FALSE(first->onWriteBody("0123456789", 10));
  EXPECT_TRUE(first->overflowed());
  EXPECT_TRUE(first->isComplete());
  ASSERT_TRUE(m->flushAllSlices());
  std::string data;
  platform::ReadFileBytes("C:\\Dl\\file.bin.davor", data);
  // The second half keeps the zeros of the pre-sized file, so slice 1's excess never reaches slice
  // 2's range.
  EXPECT_EQ(data, std::string("01234") + std::string(5, '\0'));
  m->clearSlices();
}

TEST_F(SliceManagerTest, RangeTexts) {
  std::vector<std::string> texts;
  options_.verbose_callback = [&](const std::string& t) { texts.push_back(t); };
  // Slice 1 has 4 of its 5 bytes and slice 2 has 2 of 5; each asks for begin plus capacity through
  // its end.
  WriteIndex({{"slices", Slices({{0, 4, 4, 1}, {5, 2, 9, 2}})}});
  auto m = Make(-1);
  ASSERT_EQ(m->loadExistSlice(10, "abc"), SUCCESSED);
  CURLM* multi = curl_multi_init();
  ASSERT_EQ(m->slices()[0]->start(multi, 0, -1), SUCCESSED);
  // 4-4 is the one byte slice 1 still lacks; for slice 2, 5 + 2 = 7 gives 7-9.
  EXPECT_THAT(texts, testing::Contains("Slice<1>, Range: 4-4.\n"));
  ASSERT_EQ(m->slices()[1]->start(multi, 0, -1), SUCCESSED);
  EXPECT_THAT(texts, testing::Contains("Slice<2>, Range: 7-9.\n"));
  // Each started slice is stopped before the multi handle is cleaned up.
  for (auto& s : m->slices()) s->stop();
  curl_multi_cleanup(multi);
  m->clearSlices();

  auto open = Make(-1);
  // Without ranges the single slice has no end, so its range text ends in INFINITE.
  ASSERT_EQ(open->makeSlices(false), SUCCESSED);
  auto s = open->slices()[0];
  multi = curl_multi_init();
  ASSERT_EQ(s->start(multi, 0, -1), SUCCESSED);
  ASSERT_TRUE(s->onWriteBody(std::string(1000, 'z').data(), 1000));
  s->setStatus(ENDED_OPEN);
  s->stop();
  EXPECT_EQ(s->capacity(), 1000) << "an ended-open transfer keeps its bytes";
  // The restart asks from byte 1000, right after the kept bytes, with no end.
  ASSERT_EQ(s->start(multi, 0, -1), SUCCESSED);
  EXPECT_THAT(texts, testing::Contains("Slice<0>, Range: 1000-INFINITE.\n"));
  s->stop();
  curl_multi_cleanup(multi);
  open->clearSlices();
}

TEST_F(SliceManagerTest, FixedSizeFilesAndFolders) {
  // createFixedSizeFile creates missing parent folders and gives the file exactly the requested
  // size.
  EXPECT_TRUE(createFixedSizeFile("C:\\New\\Deep\\f.bin", 4096));
  EXPECT_EQ(platform::FileSize("C:\\New\\Deep\\f.bin"), std::optional<uint64_t>(4096));
  platform::WriteFileBytes("C:\\New\\g.bin", "0123456789");
  EXPECT_TRUE(createFixedSizeFile("C:\\New\\g.bin", 4));
  std::string data;
  platform::ReadFileBytes("C:\\New\\g.bin", data);
  EXPECT_EQ(data, "0123") << "shrunk, keeping the bytes below the size";
  // The long path prefix and a doubled separator are accepted, and an empty path counts as success
  // with nothing to create.
  EXPECT_TRUE(createDirectories("\\\\?\\C:\\a\\\\b"));
  EXPECT_TRUE(platform::IsDirectory("C:\\a\\b"));
  EXPECT_TRUE(createDirectories(""));
  EXPECT_EQ(getDirectoryPart("C:\\a\\b.bin"), "C:\\a");
  // A bare name has no folder part, so the result is empty.
  EXPECT_EQ(getDirectoryPart("b.bin"), "");

  TargetFile f("C:\\New\\g.bin");
  EXPECT_TRUE(f.open());
  // A second open on an already open TargetFile fails.
  EXPECT_FALSE(f.open()) << "already open";
  // Writes take an absolute offset: 2 overwrites bytes 2 and 3, while a negative offset writes
  // nothing and returns 0.
  EXPECT_EQ(f.write(2, "XY", 2), 2);
  EXPECT_EQ(f.write(-1, "XY", 2), 0);
  // renameTo leaves the file closed after the move.
  EXPECT_TRUE(f.renameTo("C:\\New\\h.bin"));
  EXPECT_FALSE(f.isOpen());
  platform::ReadFileBytes("C:\\New\\h.bin", data);
  EXPECT_EQ(data, "01XY");
  TargetFile gone("C:\\New\\g.bin");
  // Renaming a file that no longer exists fails and keeps the platform error for lastError.
  EXPECT_FALSE(gone.renameTo("C:\\New\\x.bin"));
  EXPECT_EQ(gone.lastError(), platform::kErrorFileNotFound);

  // Only a regular file is taken as the temporary file: a pipe at its name is refused at once.
  ASSERT_EQ(::mkfifo(platform::HostPath("C:\\New\\pipe").c_str(), 0600), 0);
  uint32_t error = 0;
  // The error out-parameter receives the platform code. Both the size-setting helper and open
  // refuse the pipe with access denied, and a refused TargetFile reports size -1 and writes
  // nothing.
  EXPECT_FALSE(createFixedSizeFile("C:\\New\\pipe", 4, &error));
  EXPECT_EQ(error, platform::kErrorAccessDenied);
  TargetFile fifo("C:\\New\\pipe");
  error = 0;
  EXPECT_FALSE(fifo.open(&error));
  EXPECT_EQ(error, platform::kErrorAccessDenied);
  EXPECT_EQ(fifo.size(), -1);
  EXPECT_EQ(fifo.write(0, "x", 1), 0);
}

// ---- Hash routines ----------------------------------------------------------------------

TEST_F(SliceManagerTest, HashRoutines) {
  // The files are written through the platform layer at Windows paths; the pipes are made at the
  // matching host path.
  platform::CreateDirectories("C:\\H");
  platform::WriteFileBytes("C:\\H\\abc", "abc");
  platform::WriteFileBytes("C:\\H\\crc", "\x01");
  std::string d;
  // File digests come back as lower case hex: MD5, SHA-1 and SHA-256 of abc, and CRC32 as eight
  // digits.
  EXPECT_EQ(fileMd5Hex("C:\\H\\abc", nullptr, d), SUCCESSED);
  EXPECT_EQ(d, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(fileSha1Hex("C:\\H\\abc", nullptr, d), SUCCESSED);
  EXPECT_EQ(d, "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(fileSha256Hex("C:\\H\\abc", nullptr, d), SUCCESSED);
  EXPECT_EQ(d, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(fileCrc32Hex("C:\\H\\crc", nullptr, d), SUCCESSED);
  EXPECT_EQ(d, "a505df1b");
  EXPECT_EQ(fileCrc32Hex("C:\\H\\abc", nullptr, d), SUCCESSED);
  EXPECT_EQ(d, "352441c2");
  // Any input that is not a readable regular file fails with CALCULATE_HASH_FAILED: a missing
  // file, a File never opened, a folder or a pipe.
  EXPECT_EQ(fileMd5Hex("C:\\H\\missing", nullptr, d), CALCULATE_HASH_FAILED);
  platform::File closed;
  EXPECT_EQ(streamMd5Hex(closed, nullptr, d), CALCULATE_HASH_FAILED);
  EXPECT_EQ(fileMd5Hex("C:\\H", nullptr, d), CALCULATE_HASH_FAILED) << "a folder is no file to digest";
  ASSERT_EQ(::mkfifo(platform::HostPath("C:\\H\\pipe").c_str(), 0600), 0);
  EXPECT_EQ(fileMd5Hex("C:\\H\\pipe", nullptr, d), CALCULATE_HASH_FAILED) << "a pipe is refused, not waited on";

  // An open file is digested from its start, whatever its position.
  platform::File open;
  ASSERT_EQ(open.Open("C:\\H\\abc", platform::File::Mode::kRead), 0u);
  char first;
  size_t got = 0;
  ASSERT_EQ(open.Read(&first, 1, &got), 0u);
  // One byte was already read, yet the digest covers all three bytes, so the routine reads from
  // offset 0 rather than from the current position.
  EXPECT_EQ(streamMd5Hex(open, nullptr, d), SUCCESSED);
  EXPECT_EQ(d, "900150983cd24fb0d6963f7d28e17f72");
  // The generic routine digests the same stream again from its start, this time with CRC32.
  EXPECT_EQ(streamHashHex(CRC32, open, nullptr, d), SUCCESSED);
  EXPECT_EQ(d, "352441c2");
  // fileHashHex with type 7 fails, as no hash is known by that number.
  EXPECT_EQ(fileHashHex(7, "C:\\H\\abc", nullptr, d), CALCULATE_HASH_FAILED);

  // A set stop event ends the routine before its first block.
  Options o;
  // The Options passed to a hash routine carry the stop events it checks; with stop_event set it
  // returns CANCELED.
  o.stop_event.set();
  EXPECT_EQ(fileMd5Hex("C:\\H\\abc", &o, d), CANCELED);
  o.stop_event.reset();
  Event user(true);
  o.user_stop_event = &user;
  // With stop_event clear, a set event reached through user_stop_event cancels just the same.
  EXPECT_EQ(fileSha256Hex("C:\\H\\abc", &o, d), CANCELED);
}

}  // namespace
}  // namespace davor
