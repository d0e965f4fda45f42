// A database kept in a file: it survives being closed and opened again, one file opened twice in a
// process is one database, files that are not ours are refused, and its files are private.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "store/database.h"
#include "store_test_support.h"

namespace qv::store {
namespace {

// The running test's name as one path component (parameterised names hold a "/").
std::string test_name() {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

using testing::doc;
using testing::find_all;

class FileDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = std::filesystem::temp_directory_path() /
                 ("qv-store-file-" + std::to_string(::getpid()) + "-" + test_name());
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }
  std::filesystem::path directory_;
};

TEST_F(FileDatabase, KeepsDocumentsAndIndexesAcrossReopening) {
  auto path = directory_ / "Quorvelane.sqlite";
  {
    auto db = open_database(path);
    ASSERT_TRUE(db.ok()) << db.error();
    for (int n : {1, 10, 2}) {
      Document block;
      bson_t header;
      bson_append_document_begin(block.mutable_bson(), "header", 6, &header);
      bson_append_int64(&header, "number", 6, n);
      bson_append_document_end(block.mutable_bson(), &header);
      ASSERT_TRUE(db->collection("Blocks").insert_one(block).ok());
    }
    ASSERT_TRUE(db->collection("persons").insert_one(doc(R"({"wallet":"w"})")).ok());
  }
  auto db = open_database(path);
  ASSERT_TRUE(db.ok()) << db.error();
  auto newest =
      db->collection("Blocks").find_one(doc("{}"), {doc(R"({"header.number":-1})"), 0, 1});
  ASSERT_TRUE(newest.ok() && newest.value());
  EXPECT_EQ(testing::without_id(**newest),
            testing::canonical(R"({"header":{"number":{"$numberLong":"10"}}})"));
  EXPECT_EQ(find_all(db->collection("persons"), doc(R"({"wallet":"w"})")).size(), 1u);
  ASSERT_TRUE(db->drop().ok());
  EXPECT_TRUE(find_all(db->collection("Blocks"), doc("{}")).empty());
}

// A wallet stored as an array can't sit in the index as one key; lookups must still find it,
// whether it arrives after lookups that met none or was stored before the file was reopened.
TEST_F(FileDatabase, ArrayKeysAreFoundBeforeAndAfterReopening) {
  auto path = directory_ / "Quorvelane.sqlite";
  const auto wallets_found = [](const Database& db, const char* filter) {
    return find_all(db.collection("persons"), doc(filter)).size();
  };
  {
    auto db = open_database(path);
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(db->collection("persons").insert_one(doc(R"({"wallet":"a"})")).ok());
    EXPECT_EQ(wallets_found(*db, R"({"wallet":"b"})"), 0u);
    ASSERT_TRUE(db->collection("persons").insert_one(doc(R"({"wallet":["b","c"]})")).ok());
    EXPECT_EQ(wallets_found(*db, R"({"wallet":"b"})"), 1u);
  }
  auto db = open_database(path);
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ(wallets_found(*db, R"({"wallet":"c"})"), 1u);
  EXPECT_EQ(wallets_found(*db, R"({"wallet":"a"})"), 1u);
}

TEST_F(FileDatabase, OneFileOpenedTwiceIsOneDatabase) {
  auto a = open_database(directory_ / "db.sqlite");
  auto b = open_database(directory_ / "." / "db.sqlite");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->engine(), b->engine());
  ASSERT_TRUE(a->collection("relay").insert_one(doc(R"({"addr":"x"})")).ok());
  EXPECT_EQ(find_all(b->collection("relay"), doc("{}")).size(), 1u);
}

TEST_F(FileDatabase, RefusesFilesThatAreNotItsOwn) {
  auto garbage = directory_ / "garbage.sqlite";
  std::ofstream(garbage) << "this is not a database file at all, just some text...........";
  EXPECT_FALSE(open_database(garbage).ok());
  EXPECT_FALSE(open_database(directory_ / "missing-dir" / "db.sqlite").ok());
  EXPECT_FALSE(open_database("").ok());
}

// Whatever the process's umask, the database and the engine's journal files are readable by
// their owner only, and a file left readable by others is made private when opened.
TEST_F(FileDatabase, TheFileAndItsJournalsAreReadableByTheOwnerOnly) {
  const mode_t old_mask = ::umask(0);
  const auto path = directory_ / "Quorvelane.db";
  const auto mode_of = [](const std::filesystem::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? (info.st_mode & 07777) : 07777u;
  };
  {
    auto db = open_database(path);
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(db->collection("relay").insert_one(doc(R"({"addr":"x"})")).ok());
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::filesystem::path file = path.string() + suffix;
      ASSERT_TRUE(std::filesystem::exists(file)) << file;
      EXPECT_EQ(mode_of(file), 0600u) << file;
    }
  }
  ::chmod(path.c_str(), 0644);
  {
    auto db = open_database(path);
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ(mode_of(path), 0600u);
  }
  ::umask(old_mask);
}

}  // namespace
}  // namespace qv::store
