// Snapshot extraction on zips written with libarchive in a fresh working directory.
#include "node/snapshot_extraction.h"

#include <gtest/gtest.h>

#include <filesystem>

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

std::size_t first_entry_data_offset(const std::string& zip) {
  auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(zip[at])) |
           static_cast<std::size_t>(static_cast<unsigned char>(zip[at + 1])) << 8;
  };
  return 30 + u16(26) + u16(28);
}

TEST(ExtractSnapshot, ADamagedEntryLeavesAnEmptyFile) {
  // Far larger than one read, so most of the entry has been read when the CRC check fails.
  const std::string content = noise(300'000);
  for (const std::string method : {"store", "deflate"}) {
    SCOPED_TRACE(method);
    testing::TempWorkingDir dir;
    ASSERT_TRUE(testing::write_zip(
        "snap.zip", {{"bad.bson", content, ZipEntry::Kind::file, method}, {"good.bson", "good"}}));
    std::string bytes = testing::read_file("snap.zip");
    bytes[first_entry_data_offset(bytes) + 250'000] ^= 0x55;
    testing::write_file("snap.zip", bytes);
    testing::RecordingEvents events;
    ASSERT_TRUE(extract_snapshot("snap.zip", kFolder, events).ok());
    EXPECT_EQ(fs::file_size(fs::path(kFolder) / "bad.bson"), 0u);
    EXPECT_EQ(testing::read_file(fs::path(kFolder) / "good.bson"), "good");
    EXPECT_EQ(events.statuses().back(), "Zip File Of Blockchain Extracted");
  }
}

TEST(ExtractSnapshot, StopsAtTheInflationLimits) {
  // Zeros deflate to almost nothing: a small archive that would fill a disk.
  const std::string zeros(300'000, '\0');
  struct Case {
    ExtractionLimits limits;
    std::string_view error;
  };
  for (const Case& c :
       {Case{{299'999, 1'000'000}, kEntryTooLarge}, Case{{300'000, 450'000}, kSnapshotTooLarge}}) {
    SCOPED_TRACE(c.error);
    testing::TempWorkingDir dir;
    ASSERT_TRUE(testing::write_zip("snap.zip", {{"a.bson", zeros}, {"b.bson", zeros}}));
    testing::RecordingEvents events;
    EXPECT_EQ(extract_snapshot("snap.zip", kFolder, events, c.limits).error(), c.error);
    EXPECT_FALSE(fs::exists(fs::path(kFolder) / "b.bson"));
    EXPECT_NE(events.statuses().back(), "Zip File Of Blockchain Extracted");
  }
  testing::TempWorkingDir dir;
  ASSERT_TRUE(testing::write_zip("snap.zip", {{"a.bson", zeros}, {"b.bson", zeros}}));
  testing::RecordingEvents events;
  EXPECT_TRUE(extract_snapshot("snap.zip", kFolder, events, {300'000, 600'000}).ok());
  EXPECT_EQ(fs::file_size(fs::path(kFolder) / "b.bson"), 300'000u);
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
  const std::vector<Case> cases = {
      {"page.zip", kFolder, "Invalid zip file format"},
      {"empty.zip", kFolder, "Invalid zip file format"},
      {"missing.zip", kFolder, "Failed to open zip file"},
      {"page.zip", "blocker/sub", "Failed to create output directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zip + " " + c.folder);
    testing::RecordingEvents events;
    const Status result = extract_snapshot(c.zip, c.folder, events);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(events.statuses(), std::vector<std::string>{"Extracting zip file: " + c.zip});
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
