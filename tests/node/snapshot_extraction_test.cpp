// Snapshot extraction on zips written with libarchive in a fresh working directory.
#include "node/snapshot_extraction.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "node/zip_archive.h"
#include "node/zip_entry_reader.h"
#include "sync_test_support.h"

namespace qv::node {
namespace {

namespace fs = std::filesystem;
using testing::ZipEntry;

constexpr const char* kFolder = "etc/dump/snap/Quorvelane";

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ExtractSnapshot, FlattensFilesAndSkipsFolderEntries) {
  testing::TempWorkingDir dir;
  ASSERT_TRUE(testing::write_zip(
      "snap.zip", {{"dump/Quorvelane/", "", ZipEntry::Kind::folder},
                   {"dump/Quorvelane/Blocks.bson", "blocks", ZipEntry::Kind::file, "deflate"},
                   {"dump/Quorvelane/Blocks.metadata.json", "{}", ZipEntry::Kind::file, "store"}}));
  testing::RecordingEvents events;
  ASSERT_TRUE(extract_snapshot("snap.zip", kFolder, events).ok());
  EXPECT_EQ(events.statuses(),
            (std::vector<std::string>{
                "Extracting zip file: snap.zip", "Extracting file: dump/Quorvelane/Blocks.bson",
                "Extracting to: etc/dump/snap/Quorvelane/Blocks.bson",
                "Extracting file: dump/Quorvelane/Blocks.metadata.json",
                "Extracting to: etc/dump/snap/Quorvelane/Blocks.metadata.json",
                "Zip File Of Blockchain Extracted"}));
  EXPECT_EQ(files_in(kFolder), (std::vector<std::string>{"Blocks.bson", "Blocks.metadata.json"}));
  EXPECT_EQ(testing::read_file(fs::path(kFolder) / "Blocks.bson"), "blocks");
}

TEST(ExtractSnapshot, NamesNeverLeaveTheFolder) {
  testing::TempWorkingDir dir;
  ASSERT_TRUE(testing::write_zip("snap.zip", {{"../x.bson", "x"},
                                              {"a\\..\\..\\y", "y"},
                                              {"/abs/z.bson", "z"},
                                              {"a/b/..", "dots"},
                                              {"a/b/.", "dot"},
                                              {"a/Blocks.bson", "first"},
                                              {"b/Blocks.bson", "second"}}));
  testing::RecordingEvents events;
  ASSERT_TRUE(extract_snapshot("snap.zip", kFolder, events).ok());
  EXPECT_EQ(files_in(kFolder), (std::vector<std::string>{"Blocks.bson", "x.bson", "y", "z.bson"}));
  EXPECT_EQ(testing::read_file(fs::path(kFolder) / "Blocks.bson"), "second");
  EXPECT_EQ(files_in("."), (std::vector<std::string>{"etc", "snap.zip"}));
  EXPECT_FALSE(fs::exists("x.bson"));
  EXPECT_FALSE(fs::exists("etc/dump/snap/x.bson"));
  EXPECT_FALSE(fs::exists("y"));
}

TEST(ExtractSnapshot, SymlinkEntriesAreNotFiles) {
  testing::TempWorkingDir dir;
  ASSERT_TRUE(testing::write_zip(
      "snap.zip", {{"link.bson", "/etc/passwd", ZipEntry::Kind::symlink}, {"a.bson", "a"}}));
  testing::RecordingEvents events;
  ASSERT_TRUE(extract_snapshot("snap.zip", kFolder, events).ok());
  EXPECT_EQ(files_in(kFolder), std::vector<std::string>{"a.bson"});
}

TEST(ExtractSnapshot, AnEmptyArchiveOnlyReportsStartAndEnd) {
  testing::TempWorkingDir dir;
  ASSERT_TRUE(testing::write_zip("snap.zip", {}));
  testing::RecordingEvents events;
  ASSERT_TRUE(extract_snapshot("snap.zip", kFolder, events).ok());
  EXPECT_EQ(events.statuses(), (std::vector<std::string>{"Extracting zip file: snap.zip",
                                                         "Zip File Of Blockchain Extracted"}));
}

// Bytes that deflate can't shrink, so a flipped byte lands well inside the entry's data.
std::string noise(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 12345;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Reads the entry `name` of the zip at `path` through the entry reader until it ends or fails;
// a failure when a piece it handed out took the data past the size that the directory declares,
// and when there is no such entry to read, so that nothing passes unread.
::testing::AssertionResult stays_within_declared_size(const std::string& path,
                                                      std::string_view name) {
  std::optional<ZipArchive> archive = ZipArchive::read(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!archive) return ::testing::AssertionFailure() << path << " does not open";
  bool broken = false;
  bool found = false;
  ZipArchive::Records records = archive->records();
  while (const std::optional<ZipEntryRecord> record = records.next(broken)) {
    const std::optional<std::uint64_t> data = archive->data_offset(*record);
    if (record->name != name || !data) continue;
    found = true;
    ZipEntryReader reader(*archive, *record, *data);
    std::vector<char> buffer(64 * 1024);
    std::uint64_t handed_out = 0;
    while (const std::optional<std::size_t> n = reader.read(buffer.data(), buffer.size())) {
      if (*n == 0) break;
      handed_out += *n;
      if (handed_out > record->uncompressed_size)
        return ::testing::AssertionFailure()
               << name << " handed out " << handed_out << " bytes of the "
               << record->uncompressed_size << " declared";
    }
  }
  if (!found) return ::testing::AssertionFailure() << "no entry " << name << " to read in " << path;
  return ::testing::AssertionSuccess();
}

// An entry whose data can't be read to its end as its headers describe it fails the whole
// extraction, and the files written before it go too: the restore must never take a damaged dump
// file for a short or empty one. Each method's decoder has its own way of ending a stream, so each
// meets every kind of damage.
TEST(ExtractSnapshot, ADamagedEntryFailsTheExtractionAndRemovesItsFiles) {
  // Far larger than one read, so most of the entry has been written when the damage shows.
  const std::string content = noise(300'000);
  struct Case {
    std::string method;
    bool libarchive;  // written by libarchive, with data descriptors; else laid out by zip_of
  };
  const std::vector<Case> writers = {{"deflate", true},    {"store", true},  {"deflate", false},
                                     {"deflate64", false}, {"bzip2", false}, {"lzma", false},
                                     {"zstd", false}};
  const std::vector<std::pair<std::string, testing::Damage>> damages = {
      {"changed CRC-32", testing::Damage::crc},
      {"changed data", testing::Damage::data},
      {"changed first byte", testing::Damage::first_byte},
      {"understated size", testing::Damage::understated},
      {"overstated size", testing::Damage::overstated},
      {"first half declared, with its CRC-32", testing::Damage::first_half},
      {"compressed bytes cut off", testing::Damage::cut_off},
  };
  for (const Case& writer : writers) {
    for (const auto& [what, damage] : damages) {
      // An lzma entry opens with the version of the archiver that wrote it, which says nothing
      // about the data.
      if (writer.method == "lzma" && damage == testing::Damage::first_byte) continue;
      SCOPED_TRACE(writer.method + (writer.libarchive ? " (libarchive), " : ", ") + what);
      testing::TempWorkingDir dir;
      const std::vector<ZipEntry> entries = {
          {"good.bson", "good", ZipEntry::Kind::file, writer.method},
          {"bad.bson", content, ZipEntry::Kind::file, writer.method},
          {"later.bson", "later", ZipEntry::Kind::file, writer.method}};
      std::string bytes;
      if (writer.libarchive) {
        ASSERT_TRUE(testing::write_zip("snap.zip", entries));
        bytes = testing::read_file("snap.zip");
      } else {
        bytes = testing::zip_of(entries);
      }
      ASSERT_TRUE(testing::damage_entry(bytes, "bad.bson", damage, content));
      testing::write_file("snap.zip", bytes);
      testing::RecordingEvents events;
      const Status result = extract_snapshot("snap.zip", kFolder, events);
      EXPECT_FALSE(result.ok());
      if (!result.ok()) {
        EXPECT_EQ(result.error(), kSnapshotDamaged);
      }
      EXPECT_TRUE(files_in(kFolder).empty());
      EXPECT_EQ(events.statuses().back(), "Extracting to: etc/dump/snap/Quorvelane/bad.bson");
      // Not even for a moment does a piece beyond the declared size reach the file.
      EXPECT_TRUE(stays_within_declared_size("snap.zip", "bad.bson"));
    }
  }
}

// Sets the size that the local headers and the central directory declare for every entry to one
// byte, as a hostile archive may, so that only the bytes actually inflated tell how large the
// entries are.
void understate_sizes(const std::string& zip_path) {
  std::string bytes = testing::read_file(zip_path);
  for (const auto& [signature, offset] :
       {std::pair<std::string_view, std::size_t>{"PK\x03\x04", 22},
        std::pair<std::string_view, std::size_t>{"PK\x01\x02", 24}})
    for (std::size_t at = bytes.find(signature); at != std::string::npos;
         at = bytes.find(signature, at + 4))
      bytes.replace(at + offset, 4, std::string("\x01\0\0\0", 4));
  testing::write_file(zip_path, bytes);
}

TEST(ExtractSnapshot, StopsAtTheInflationLimits) {
  // Zeros deflate to almost nothing: a small archive that would fill a disk. The declared sizes
  // are refused before anything is written; an entry that understates its size is damaged as
  // soon as its data passes what it declares, before it can reach a limit.
  const std::string zeros(1'000'000, '\0');
  struct Case {
    ExtractionLimits limits;
    std::string_view error;
    std::vector<std::string> understated;  // in the second round
  };
  for (const bool understated : {false, true}) {
    for (const Case& c : {Case{{600'000, 10'000'000}, kEntryTooLarge, {"a.bson", "b.bson"}},
                          Case{{1'000'000, 1'500'000}, kSnapshotTooLarge, {"b.bson"}}}) {
      SCOPED_TRACE(std::string(c.error) + (understated ? ", sizes understated" : ""));
      testing::TempWorkingDir dir;
      ASSERT_TRUE(testing::write_zip("snap.zip", {{"a.bson", zeros}, {"b.bson", zeros}}));
      if (understated) {
        std::string bytes = testing::read_file("snap.zip");
        for (const std::string& name : c.understated)
          ASSERT_TRUE(testing::damage_entry(bytes, name, testing::Damage::understated));
        testing::write_file("snap.zip", bytes);
      }
      testing::RecordingEvents events;
      EXPECT_EQ(extract_snapshot("snap.zip", kFolder, events, c.limits).error(),
                understated ? kSnapshotDamaged : c.error);
      // Nothing of the snapshot stays on disk.
      EXPECT_TRUE(files_in(kFolder).empty());
      EXPECT_NE(events.statuses().back(), "Zip File Of Blockchain Extracted");
    }
  }
  testing::TempWorkingDir dir;
  ASSERT_TRUE(testing::write_zip("snap.zip", {{"a.bson", zeros}, {"b.bson", zeros}}));
  testing::RecordingEvents events;
  EXPECT_TRUE(extract_snapshot("snap.zip", kFolder, events, {1'000'000, 2'000'000}).ok());
  EXPECT_EQ(fs::file_size(fs::path(kFolder) / "b.bson"), 1'000'000u);
}

TEST(ExtractSnapshot, KeepsTheMarginOfTheDiskFree) {
  testing::TempWorkingDir dir;
  testing::SmallFileSystem disk(dir.path() / "disk", 64);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  constexpr std::uint64_t kMiB = 1 << 20;
  // A small entry first, so that a failure has something of its own to take away again.
  ASSERT_TRUE(testing::write_zeros_zip("bomb.zip",
                                       {{"a.bson", 1}, {"Blocks.bson", std::uint64_t{1} << 30}}));
  EXPECT_LT(fs::file_size("bomb.zip"), 2 * kMiB);
  ASSERT_TRUE(testing::write_zeros_zip("fits.zip", {{"a.bson", 1}, {"Blocks.bson", 8 * kMiB}}));
  const fs::path folder = dir.path() / "disk/etc/dump/snap/Quorvelane";
  struct Case {
    std::string zip;
    bool understated;
    std::uint64_t margin;
    std::optional<std::string_view> error;  // none: extracted
  };
  // An understated entry stops as damaged as soon as it passes its declared byte, long before it
  // could reach the margin.
  const std::vector<Case> cases = {
      {"bomb.zip", false, kMiB, kNotEnoughDiskSpace},
      {"bomb.zip", true, kMiB, kSnapshotDamaged},
      {"fits.zip", false, 60 * kMiB, kNotEnoughDiskSpace},
      {"fits.zip", true, 60 * kMiB, kSnapshotDamaged},
      {"fits.zip", false, kMiB, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zip + (c.understated ? ", sizes understated" : "") + ", margin " +
                 std::to_string(c.margin / kMiB) + " MiB");
    fs::remove_all(dir.path() / "disk/etc");
    fs::create_directories(folder);
    testing::write_file(folder / "old.bson", "not the archive's");
    fs::copy_file(c.zip, "snap.zip", fs::copy_options::overwrite_existing);
    if (c.understated) understate_sizes("snap.zip");
    const std::uint64_t free_before = disk.available();
    testing::RecordingEvents events;
    ExtractionLimits limits;
    limits.free_space_margin = c.margin;
    const Status result = extract_snapshot("snap.zip", folder.string(), events, limits);
    if (!c.error) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(fs::file_size(folder / "Blocks.bson"), 8 * kMiB);
      EXPECT_EQ(events.statuses().back(), "Zip File Of Blockchain Extracted");
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), *c.error);
    EXPECT_NE(events.statuses().back(), "Zip File Of Blockchain Extracted");
    // Declared sizes are refused before any file is written, understated ones once the bytes
    // inflated pass them; either way the disk is left as it was.
    if (c.understated)
      EXPECT_EQ(events.statuses().back(), "Extracting to: " + (folder / "Blocks.bson").string());
    else
      EXPECT_EQ(events.statuses().size(), 1u);
    EXPECT_EQ(files_in(folder), std::vector<std::string>{"old.bson"});
    EXPECT_GE(disk.available() + kMiB, free_before);
  }
}

// Sets `bits` in a 16-bit field of the first entry's local header and of its central-directory
// record, at the given offsets from their signatures.
void patch_first_entry(const std::string& zip_path, std::size_t local_offset,
                       std::size_t central_offset, std::uint16_t value, bool or_in) {
  std::string bytes = testing::read_file(zip_path);
  for (const auto& [signature, offset] :
       {std::pair<std::string_view, std::size_t>{"PK\x03\x04", local_offset},
        std::pair<std::string_view, std::size_t>{"PK\x01\x02", central_offset}}) {
    const std::size_t at = bytes.find(signature) + offset;
    const auto old = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                                static_cast<unsigned char>(bytes[at + 1]) << 8);
    const std::uint16_t now = or_in ? static_cast<std::uint16_t>(old | value) : value;
    bytes[at] = static_cast<char>(now & 0xFF);
    bytes[at + 1] = static_cast<char>(now >> 8);
  }
  testing::write_file(zip_path, bytes);
}

TEST(ExtractSnapshot, OnlyEntriesItWritesNeedRoomOnTheDisk) {
  testing::TempWorkingDir dir;
  testing::SmallFileSystem disk(dir.path() / "disk", 64);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  constexpr std::uint64_t kLarge = std::uint64_t{128} << 20;  // twice the disk
  // Each archive declares a large first entry that the extraction skips, and a small good one.
  struct Case {
    std::string why;
    std::string name;
    std::function<void(const std::string&)> patch;
  };
  const std::vector<Case> cases = {
      {"encrypted", "big.bson",
       [](const std::string& zip) { patch_first_entry(zip, 6, 8, 0x0001, true); }},
      {"unsupported method", "big.bson",
       [](const std::string& zip) { patch_first_entry(zip, 8, 10, 97, false); }},
      {"no file name", "dump/..", nullptr},
  };
  const fs::path folder = dir.path() / "disk/etc/dump/snap/Quorvelane";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(dir.path() / "disk/etc");
    ASSERT_TRUE(testing::write_zeros_zip("snap.zip", {{c.name, kLarge}, {"good.bson", 4}}));
    if (c.patch) c.patch("snap.zip");
    testing::RecordingEvents events;
    ExtractionLimits limits;
    limits.free_space_margin = 1 << 20;
    const Status result = extract_snapshot("snap.zip", folder.string(), events, limits);
    if (!result.ok()) {
      ADD_FAILURE() << result.error();
      continue;
    }
    EXPECT_EQ(files_in(folder), std::vector<std::string>{"good.bson"});
    EXPECT_EQ(testing::read_file(folder / "good.bson"), std::string(4, '\0'));
    EXPECT_EQ(events.statuses().back(), "Zip File Of Blockchain Extracted");
  }
}

// A dump file that can't be created or written whole fails the extraction like a damaged one:
// the restore would miss it or take it short.
TEST(ExtractSnapshot, AFailedWriteFailsTheExtractionAndRemovesItsFiles) {
  const std::string too_long = std::string(300, 'x') + ".bson";  // past any file system's limit
  struct Case {
    std::string what;
    std::string name;  // of the entry that fails, between a.bson and c.bson
    std::string data;
    rlim_t file_size_limit;
  };
  const std::vector<Case> cases = {
      {"a write fails", "b.bson", noise(300'000), 100'000},
      {"a name too long for the file system", "dump/" + too_long, "b", RLIM_INFINITY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempWorkingDir dir;
    ASSERT_TRUE(
        testing::write_zip("snap.zip", {{"a.bson", "a"}, {c.name, c.data}, {"c.bson", "c"}}));
    testing::FileSizeLimit limit(c.file_size_limit);
    ASSERT_TRUE(limit.set());
    testing::RecordingEvents events;
    const Status result = extract_snapshot("snap.zip", kFolder, events);
    limit.lift();

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kSnapshotWriteFailed);
    EXPECT_TRUE(files_in(kFolder).empty());
    EXPECT_EQ(events.statuses().back(),
              "Extracting to: etc/dump/snap/Quorvelane/" + *flattened_entry_name(c.name));
  }
}

// Whether an entry is a file is told by its name and by the Unix link mode alone: the folder bits
// that some writers set on a file's attributes don't make a dump file vanish from the snapshot.
TEST(ExtractSnapshot, AnEntryIsAFileUnlessItsNameEndsInASeparatorOrItIsALink) {
  struct Case {
    std::string what;
    std::uint16_t made_by;  // the host system in the high byte
    std::uint32_t attributes;
    bool written;
  };
  const std::vector<Case> cases = {
      {"a Unix file", 3 << 8 | 63, 0100644u << 16, true},
      {"a Unix folder mode", 3 << 8 | 63, 0040755u << 16, true},
      {"the MS-DOS folder attribute", 0 << 8 | 20, 0x10, true},
      {"a Unix link", 3 << 8 | 63, 0120777u << 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempWorkingDir dir;
    std::string zip =
        testing::zip_of({{"dump/Blocks.bson", "blocks", ZipEntry::Kind::file, "store"}});
    const std::size_t central = zip.find("PK\x01\x02");
    testing::put_le_at(zip, central + 4, c.made_by, 2);
    testing::put_le_at(zip, central + 38, c.attributes, 4);
    testing::write_file("snap.zip", zip);
    testing::RecordingEvents events;
    ASSERT_TRUE(extract_snapshot("snap.zip", kFolder, events).ok());
    EXPECT_EQ(files_in(kFolder),
              c.written ? std::vector<std::string>{"Blocks.bson"} : std::vector<std::string>{});
  }
}

TEST(ExtractSnapshot, EncryptedEntriesAreSkippedSilently) {
  testing::TempWorkingDir dir;
  for (const std::string encryption : {"zipcrypt", "aes256"}) {
    SCOPED_TRACE(encryption);
    if (!testing::write_zip("snap.zip", {{"secret.bson", "s"}}, encryption)) {
      ADD_FAILURE() << "libarchive could not write " << encryption;
      continue;
    }
    testing::RecordingEvents events;
    ASSERT_TRUE(extract_snapshot("snap.zip", kFolder, events).ok());
    EXPECT_FALSE(fs::exists(fs::path(kFolder) / "secret.bson"));
    EXPECT_EQ(events.statuses(), (std::vector<std::string>{"Extracting zip file: snap.zip",
                                                           "Zip File Of Blockchain Extracted"}));
  }
}

TEST(ExtractSnapshot, AnUnsupportedMethodIsSkippedSilently) {
  testing::TempWorkingDir dir;
  ASSERT_TRUE(
      testing::write_zip("snap.zip", {{"odd.bson", "odd", ZipEntry::Kind::file, "store"},
                                      {"plain.bson", "plain", ZipEntry::Kind::file, "store"}}));
  // Mark the first entry as compressed with method 97 in its local and central headers.
  std::string bytes = testing::read_file("snap.zip");
  const auto local = bytes.find("PK\x03\x04");
  const auto central = bytes.find("PK\x01\x02");
  ASSERT_NE(local, std::string::npos);
  ASSERT_NE(central, std::string::npos);
  bytes[local + 8] = 97;
  bytes[central + 10] = 97;
  testing::write_file("snap.zip", bytes);
  testing::RecordingEvents events;
  ASSERT_TRUE(extract_snapshot("snap.zip", kFolder, events).ok());
  EXPECT_FALSE(fs::exists(fs::path(kFolder) / "odd.bson"));
  EXPECT_EQ(testing::read_file(fs::path(kFolder) / "plain.bson"), "plain");
  for (const auto& status : events.statuses()) EXPECT_EQ(status.find("odd"), std::string::npos);
}

// Names are code page 437 unless the entry's flag says UTF-8; a flagged name that is no UTF-8 is
// announced with its invalid bytes replaced, and never becomes a file.
TEST(ExtractSnapshot, NamesAreCodePage437UnlessFlaggedUtf8) {
  struct Case {
    std::string stored;
    bool utf8_flag;
    std::string announced;
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {"caf\x82.bson", false, "caf\xC3\xA9.bson", {"caf\xC3\xA9.bson"}},
      {"\xC3\xA9t\xC3\xA9.bson", true, "\xC3\xA9t\xC3\xA9.bson", {"\xC3\xA9t\xC3\xA9.bson"}},
      {"\xC3\xA9.bson", false, "\xE2\x94\x9C\xE2\x8C\x90.bson", {"\xE2\x94\x9C\xE2\x8C\x90.bson"}},
      {"bad\xFF.bson", true, "bad\xEF\xBF\xBD.bson", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.announced);
    testing::TempWorkingDir dir;
    testing::write_file("snap.zip",
                        testing::zip_of({{c.stored, "x", ZipEntry::Kind::file, "store"}}));
    if (c.utf8_flag) patch_first_entry("snap.zip", 6, 8, 0x0800, true);
    testing::RecordingEvents events;
    const Status result = extract_snapshot("snap.zip", kFolder, events);
    EXPECT_TRUE(result.ok()) << result.error();
    const std::vector<std::string> statuses = events.statuses();
    EXPECT_GE(statuses.size(), 2u);
    if (statuses.size() >= 2) {
      EXPECT_EQ(statuses[1], "Extracting file: " + c.announced);
    }
    EXPECT_EQ(files_in(kFolder), c.written);
  }
}

TEST(ExtractSnapshot, KeepsFilesTheArchiveDoesNotName) {
  testing::TempWorkingDir dir;
  fs::create_directories(kFolder);
  testing::write_file(fs::path(kFolder) / "old.bson", "old");
  testing::write_file(fs::path(kFolder) / "a.bson", "stale");
  ASSERT_TRUE(testing::write_zip("snap.zip", {{"a.bson", "fresh"}}));
  testing::RecordingEvents events;
  ASSERT_TRUE(extract_snapshot("snap.zip", kFolder, events).ok());
  EXPECT_EQ(testing::read_file(fs::path(kFolder) / "old.bson"), "old");
  EXPECT_EQ(testing::read_file(fs::path(kFolder) / "a.bson"), "fresh");
}

TEST(ExtractSnapshot, FailuresToReachTheArchive) {
  testing::TempWorkingDir dir;
  testing::write_file("page.zip", "<html>502 Bad Gateway</html>");
  testing::write_file("empty.zip", "");
  testing::write_file("blocker", "a file where a folder should be");
  struct Case {
    std::string zip;
    std::string folder;
    std::string expected;
  };
  // Directories that don't hold what the end record says, or whose entries share their bytes.
  const std::vector<ZipEntry> six = {{"a.bson", "a"}, {"b.bson", "b"}, {"c.bson", "c"},
                                     {"d.bson", "d"}, {"e.bson", "e"}, {"f.bson", "f"}};
  std::string zip = testing::zip_of(six);
  std::size_t end = zip.rfind("PK\x05\x06");
  testing::put_le_at(zip, end + 8, 7, 2);
  testing::put_le_at(zip, end + 10, 7, 2);
  testing::write_file("counts-more.zip", zip);
  zip = testing::zip_of(six);
  const std::size_t last_record = zip.rfind("PK\x01\x02");
  testing::put_le_at(zip, end + 12, last_record - zip.find("PK\x01\x02"), 4);
  testing::write_file("directory-cut-short.zip", zip);
  zip = testing::zip_of(six, true);
  testing::put_le_at(zip, zip.rfind("PK\x06\x06") + 32, 5, 8);
  testing::write_file("zip64-counts-fewer.zip", zip);
  zip = testing::zip_of(six);
  testing::put_le_at(zip, last_record + 42, 0, 4);  // f.bson's record names a.bson's header
  testing::write_file("overlapping.zip", zip);
  zip = testing::zip_of({{"big.bson", std::string(100'000, 'z'), ZipEntry::Kind::file, "store"},
                         {"f.bson", "f", ZipEntry::Kind::file, "store"}});
  // The second entry's local header placed inside the first entry's data.
  const std::size_t inside = zip.find("PK\x03\x04", 4);
  zip.replace(200, 30 + 6 + 1, zip.substr(inside, 30 + 6 + 1));
  testing::put_le_at(zip, zip.rfind("PK\x01\x02") + 42, 200, 4);
  testing::write_file("header-inside-data.zip", zip);
  // The second entry's local header one byte early, on the last byte of the first entry's data.
  zip = testing::zip_of({{"big.bson", std::string(100'000, 'z'), ZipEntry::Kind::file, "store"},
                         {"f.bson", "f", ZipEntry::Kind::file, "store"}});
  const std::size_t second = zip.find("PK\x03\x04", 4);
  zip.replace(second - 1, 30 + 6 + 1, zip.substr(second, 30 + 6 + 1));
  testing::put_le_at(zip, zip.rfind("PK\x01\x02") + 42, second - 1, 4);
  testing::write_file("header-on-last-byte.zip", zip);
  zip = testing::zip_of(six, true);
  testing::put_le_at(zip, zip.rfind("PK\x06\x06") + 32, 6 + 65536, 8);
  testing::write_file("zip64-counts-65536-more.zip", zip);
  const std::vector<Case> cases = {
      {"page.zip", kFolder, "Invalid zip file format"},
      {"empty.zip", kFolder, "Invalid zip file format"},
      {"missing.zip", kFolder, "Failed to open zip file"},
      {"page.zip", "blocker/sub", "Failed to create output directory"},
      {"counts-more.zip", kFolder, "Invalid zip file format"},
      {"directory-cut-short.zip", kFolder, "Invalid zip file format"},
      {"zip64-counts-fewer.zip", kFolder, "Invalid zip file format"},
      {"overlapping.zip", kFolder, "Invalid zip file format"},
      {"header-inside-data.zip", kFolder, "Invalid zip file format"},
      {"header-on-last-byte.zip", kFolder, "Invalid zip file format"},
      {"zip64-counts-65536-more.zip", kFolder, "Invalid zip file format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zip + " " + c.folder);
    testing::RecordingEvents events;
    const Status result = extract_snapshot(c.zip, c.folder, events);
    EXPECT_FALSE(result.ok());
    if (!result.ok()) {
      EXPECT_EQ(result.error(), c.expected);
    }
    EXPECT_EQ(events.statuses(), std::vector<std::string>{"Extracting zip file: " + c.zip});
  }
}

// Without a zip64 end record the count has 16 bits, and writers store larger counts modulo 2^16.
TEST(ExtractSnapshot, ASixteenBitCountIsTakenModulo65536) {
  std::vector<ZipEntry> entries(65536, ZipEntry{"dump/", "", ZipEntry::Kind::folder, "store"});
  entries.push_back({"dump/Blocks.bson", "blocks", ZipEntry::Kind::file, "store"});
  for (const std::uint16_t count : {1, 2}) {
    SCOPED_TRACE(count);
    testing::TempWorkingDir dir;
    std::string zip = testing::zip_of(entries);
    const std::size_t end = zip.rfind("PK\x05\x06");
    testing::put_le_at(zip, end + 8, count, 2);
    testing::put_le_at(zip, end + 10, count, 2);
    testing::write_file("snap.zip", zip);
    testing::RecordingEvents events;
    const Status result = extract_snapshot("snap.zip", kFolder, events);
    if (count == 1) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(testing::read_file(fs::path(kFolder) / "Blocks.bson"), "blocks");
    } else {
      EXPECT_EQ(result.error(), "Invalid zip file format");
    }
  }
}

TEST(FlattenedEntryName, TakesTheLastComponent) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a/b/c.bson", "c.bson"}, {"a\\b\\c.bson", "c.bson"}, {"c.bson", "c.bson"},
      {"..", std::nullopt},     {"a/.", std::nullopt},      {"a\\", std::nullopt},
      {"", std::nullopt},       {"a/b\\..", std::nullopt},  {"../../x", "x"}};
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(flattened_entry_name(name), expected) << name;
}

}  // namespace
}  // namespace qv::node
