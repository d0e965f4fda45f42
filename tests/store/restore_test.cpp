// Restoring a BSON dump file into a collection, as `mongorestore --drop` does: afterwards the
// collection holds exactly the file's documents, and a file that is not a clean sequence of BSON
// documents is refused with the collection left as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

using testing::canonical;
using testing::doc;
using ::testing::ElementsAre;
using testing::find_all;
using testing::without_ids;

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const Document& document) {
  return Bytes(document.data(), document.data() + document.size());
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class Restore : public ::testing::Test {
 protected:
  // The directory name holds both the process id and the test name, so parallel runs and
  // parameterised cases each get their own files. TearDown removes the directory with everything
  // in it.
  void SetUp() override {
    directory_ = std::filesystem::temp_directory_path() /
                 ("qv-store-restore-" + std::to_string(::getpid()) + "-" + test_name());
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // The stream is closed when the function returns, so the file is flushed before the caller
  // passes the path to restore.
  std::filesystem::path write_file(const std::string& name, const Bytes& content) {
    std::filesystem::path path = directory_ / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
    return path;
  }

  std::filesystem::path directory_;
};

// The old document (hash "old", number 99) must be gone after the restore. The first file document
// has number 2 and the second has number 1, so a descending sort through the index returns the
// first. Re-inserting first must fail on its _id, while a fresh document still inserts, so the _id
// uniqueness is rebuilt along with the lookups.
TEST_F(Restore, ReplacesTheCollectionWithExactlyTheFilesDocumentsInFileOrder) {
  Database db = open_memory_database();
  Collection blocks = db.collection("Blocks");
  ASSERT_TRUE(
      blocks.insert_one(doc(R"({"header":{"number":{"$numberLong":"99"},"hash":"old"}})")).ok());
  Document first = doc(
      R"({"_id":{"$oid":"65a1b2c3d4e5f60718293a4b"},"header":{"number":{"$numberLong":"2"},"hash":"b"}})");
  Document second = doc(
      R"({"_id":{"$oid":"65a1b2c3d4e5f60718293a4c"},"header":{"number":{"$numberInt":"1"},"hash":"a"}})");
  auto path = write_file("Blocks.bson", concat({bytes_of(first), bytes_of(second)}));
  ASSERT_TRUE(blocks.restore(path).ok());
  auto stored = find_all(blocks, doc("{}"));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_TRUE(stored[0] == first) << "stored byte for byte, types kept";
  EXPECT_TRUE(stored[1] == second);
  // The indexes are rebuilt: the hot lookups find the restored documents and only them.
  auto newest = blocks.find_one(doc("{}"), {doc(R"({"header.number":-1})"), 0, 1});
  ASSERT_TRUE(newest.ok() && newest.value());
  EXPECT_TRUE(**newest == first);
  EXPECT_EQ(find_all(blocks, doc(R"({"header.hash":"a"})")).size(), 1u);
  EXPECT_TRUE(find_all(blocks, doc(R"({"header.hash":"old"})")).empty());
  EXPECT_FALSE(blocks.insert_one(first).ok()) << "the restored _id values stay unique";
  EXPECT_TRUE(blocks.insert_one(doc(R"({"header":{"number":3}})")).ok());
}

// The first document carries _id 7 after its wallet field, yet it comes back with _id leading. The
// second document has no _id and is given a new ObjectId as its first element.
TEST_F(Restore, DocumentsWithoutIdGetOneFirst) {
  Database db = open_memory_database();
  Collection persons = db.collection("persons");
  auto path = write_file("persons.bson", concat({bytes_of(doc(R"({"wallet":"w","_id":7})")),
                                                 bytes_of(doc(R"({"wallet":"v"})"))}));
  ASSERT_TRUE(persons.restore(path).ok());
  auto stored = find_all(persons, doc("{}"));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].to_json(), canonical(R"({"_id":7,"wallet":"w"})"));
  bson_iter_t id;
  ASSERT_TRUE(bson_iter_init(&id, stored[1].bson()) && bson_iter_next(&id));
  EXPECT_STREQ(bson_iter_key(&id), "_id");
  EXPECT_EQ(bson_iter_type(&id), BSON_TYPE_OID);
}

// "relay" differs from "relays" by a single letter, so the second restore shows that only the
// exact collection named is cleared.
TEST_F(Restore, AnEmptyFileLeavesAnEmptyCollection) {
  Database db = open_memory_database();
  Collection relays = db.collection("relays");
  ASSERT_TRUE(relays.insert_one(doc(R"({"addr":"a"})")).ok());
  ASSERT_TRUE(relays.restore(write_file("relays.bson", {})).ok());
  EXPECT_TRUE(find_all(relays, doc("{}")).empty());
  // Other collections are untouched.
  ASSERT_TRUE(db.collection("relay").insert_one(doc(R"({"addr":"b"})")).ok());
  ASSERT_TRUE(relays.restore(write_file("relays.bson", {})).ok());
  EXPECT_EQ(find_all(db.collection("relay"), doc("{}")).size(), 1u);
}

// Restoring replaces the collection rather than appending to it, so two restores still leave
// exactly two documents, not four.
TEST_F(Restore, TheSameFileRestoredTwiceGivesTheSameCollection) {
  Database db = open_memory_database();
  Collection validators = db.collection("validators");
  auto path = write_file("validators.bson", concat({bytes_of(doc(R"({"_id":1,"peerid":"p"})")),
                                                    bytes_of(doc(R"({"_id":2,"peerid":"q"})"))}));
  ASSERT_TRUE(validators.restore(path).ok());
  ASSERT_TRUE(validators.restore(path).ok());
  EXPECT_EQ(
      without_ids(find_all(validators, doc("{}"))),
      (std::vector<std::string>{canonical(R"({"peerid":"p"})"), canonical(R"({"peerid":"q"})")}));
}

struct BadDump {
  const char* name;
  Bytes content;
};

// Has a fixed _id of 1, so every use of good() carries the same _id.
Bytes good() { return bytes_of(doc(R"({"_id":1,"wallet":"w"})")); }

Bytes with_bad_utf8() {
  Document d;
  bson_append_utf8(d.mutable_bson(), "wallet", 6, "\xc3\x28", 2);
  return bytes_of(d);
}

// Each loop wraps the previous bytes in one more level, adding 8 bytes: 7 header bytes and 1
// terminator. The four leading zeros are a placeholder. Once the total size is known, they are
// overwritten with it, least significant byte first.
Bytes deeply_nested(int levels) {
  // {"a":{"a":{...}}} built from the inside out.
  Bytes inner = bytes_of(Document());
  for (int i = 0; i < levels; ++i) {
    Bytes outer = {0, 0, 0, 0, 0x03, 'a', 0};
    outer.insert(outer.end(), inner.begin(), inner.end());
    outer.push_back(0);
    std::uint32_t size = static_cast<std::uint32_t>(outer.size());
    for (int b = 0; b < 4; ++b) outer[b] = static_cast<std::uint8_t>(size >> (8 * b));
    inner = std::move(outer);
  }
  return inner;
}

// Dropping the last 3 bytes leaves fewer bytes than the document's own length prefix declares.
Bytes truncated_tail() {
  Bytes bytes = good();
  bytes.resize(bytes.size() - 3);
  return bytes;
}

// good() is far below 256 bytes, so the upper three length bytes are already zero. Setting the low
// byte makes the declared length exactly 3.
Bytes bad_length() {
  Bytes bytes = good();
  bytes[0] = 3;  // less than the smallest document
  return bytes;
}

Bytes huge_length() { return {0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0}; }

Bytes unknown_type() {
  Bytes bytes = good();
  // The first element's type byte sits right after the length.
  bytes[4] = 0x42;
  return bytes;
}

class RestoreRefusal : public Restore, public ::testing::WithParamInterface<BadDump> {};

// Every bad file starts with one valid document (wallet "w"). Finding no "w" afterwards shows that
// nothing from a refused file is kept, even the part before the fault. The wallet lookup and a
// later insert show the index and the collection still work.
TEST_P(RestoreRefusal, RefusesTheFileAndChangesNothing) {
  Database db = open_memory_database();
  Collection persons = db.collection("persons");
  ASSERT_TRUE(persons.insert_one(doc(R"({"wallet":"kept"})")).ok());
  auto before = find_all(persons, doc("{}"));
  auto status = persons.restore(write_file("persons.bson", GetParam().content));
  EXPECT_FALSE(status.ok());
  auto after = find_all(persons, doc("{}"));
  ASSERT_EQ(after.size(), before.size());
  EXPECT_TRUE(after[0] == before[0]);
  EXPECT_EQ(find_all(persons, doc(R"({"wallet":"kept"})")).size(), 1u) << "index intact";
  EXPECT_TRUE(find_all(persons, doc(R"({"wallet":"w"})")).empty());
  EXPECT_TRUE(persons.insert_one(doc(R"({"wallet":"later"})")).ok());
}

INSTANTIATE_TEST_SUITE_P(
    BadFiles, RestoreRefusal,
    ::testing::Values(BadDump{"trailing_bytes", concat({good(), good(), {1, 2}})},
                      BadDump{"truncated_last_document", concat({good(), truncated_tail()})},
                      BadDump{"length_below_five", concat({good(), bad_length()})},
                      BadDump{"length_beyond_the_limit", concat({good(), huge_length()})},
                      BadDump{"unknown_element_type", concat({good(), unknown_type()})},
                      BadDump{"malformed_utf8", concat({good(), with_bad_utf8()})},
                      BadDump{"nesting_too_deep", concat({good(), deeply_nested(150)})},
                      BadDump{"duplicate_id", concat({good(), good()})}),
    [](const ::testing::TestParamInfo<BadDump>& info) { return info.param.name; });

// 100 wrapped levels are accepted and 101 are refused, so the limit falls exactly between them.
// The 150-level refusal case lies well past it.
TEST_F(Restore, NestingUpToTheLimitIsTaken) {
  Database db = open_memory_database();
  ASSERT_TRUE(db.collection("plain").restore(write_file("plain.bson", deeply_nested(100))).ok());
  EXPECT_FALSE(db.collection("plain").restore(write_file("plain.bson", deeply_nested(101))).ok());
}

// A missing file must leave the existing document in place. Each bad name is refused before any
// data is read. The last name is built with an explicit length of 3 so that the embedded NUL stays
// in the string, rather than ending it after "a".
TEST_F(Restore, AMissingFileOrBadCollectionNameIsRefused) {
  Database db = open_memory_database();
  Collection blocks = db.collection("Blocks");
  ASSERT_TRUE(blocks.insert_one(doc(R"({"header":{"number":1}})")).ok());
  EXPECT_FALSE(blocks.restore(directory_ / "absent.bson").ok());
  EXPECT_EQ(find_all(blocks, doc("{}")).size(), 1u);
  auto path = write_file("x.bson", good());
  for (const std::string& name : {std::string(""), std::string("sys$tem"),
                                  std::string("system.views"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(db.collection(name).restore(path).ok());
  }
}

}  // namespace
}  // namespace qv::store
