// Readers and writers on several threads at once through separate handles of one database: no
// update is lost, every read sees whole documents, nothing crashes. Run under ThreadSanitizer
// with -DQV_SANITIZE=thread.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "store/database.h"
#include "store_test_support.h"

namespace qv::store {
namespace {

using testing::doc;

// Builds {header:{number, hash}} with the hash "h<writer>-<number>", so every block differs.
// Writer 1's first block is number 1*150+1 = 151 and gets "h1-151", the hash the readers look up.
Document block(std::int64_t number, std::int64_t writer) {
  Document d;
  bson_t header;
  bson_append_document_begin(d.mutable_bson(), "header", 6, &header);
  bson_append_int64(&header, "number", 6, number);
  std::string hash = "h" + std::to_string(writer) + "-" + std::to_string(number);
  bson_append_utf8(&header, "hash", 4, hash.c_str(), -1);
  bson_append_document_end(d.mutable_bson(), &header);
  return d;
}

// Four writers each insert 150 blocks and then add one to a shared counter 150 times, while three
// readers query Blocks until every writer has finished. Afterwards there must be 600 blocks, a
// counter of 600 and a newest number of 600.
void run_mixed_load(const Database& db) {
  constexpr int kWriters = 4, kBlocksEach = 150, kIncrements = 150;
  Collection validators = db.collection("validators");
  ASSERT_TRUE(validators.insert_one(doc(R"({"peerid":"p","waiting":{"$numberLong":"0"}})")).ok());
  // bad_reads counts every failed operation from any thread, writes included; done tells the
  // readers to stop.
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value so each thread keeps its own index; the rest is shared by reference
    // and outlives the threads because all are joined before returning.
    threads.emplace_back([&, w] {
      // Each thread its own handle, as each command of the front end opens its own.
      Database mine = db;
      Collection blocks = mine.collection("Blocks");
      // Writer w inserts numbers w*150+1 to w*150+150, so the four writers cover 1 to 600 without
      // overlap; writer 3, for example, writes 451 to 600.
      for (int i = 1; i <= kBlocksEach; ++i) {
        if (!blocks.insert_one(block(w * kBlocksEach + i, w)).ok()) bad_reads++;
      }
      for (int i = 0; i < kIncrements; ++i) {
        // A read-modify-write made atomic by retrying on a lost race (compare and set).
        while (true) {
          auto current = mine.collection("validators").find_one(doc(R"({"peerid":"p"})"));
          if (!current.ok() || !current.value()) {
            bad_reads++;
            break;
          }
          bson_iter_t it;
          bson_iter_init_find(&it, (*current)->bson(), "waiting");
          std::int64_t seen = bson_iter_int64(&it);
          // The filter matches only while waiting still equals the value just read. If another
          // thread wrote first, nothing matches, modified is 0 and the loop reads again.
          Document filter;
          bson_append_utf8(filter.mutable_bson(), "peerid", 6, "p", 1);
          bson_append_int64(filter.mutable_bson(), "waiting", 7, seen);
          Document update;
          bson_t set;
          bson_append_document_begin(update.mutable_bson(), "$set", 4, &set);
          bson_append_int64(&set, "waiting", 7, seen + 1);
          bson_append_document_end(update.mutable_bson(), &set);
          auto result = mine.collection("validators").update_one(filter, update);
          if (!result.ok()) {
            bad_reads++;
            break;
          }
          // Only a write that changed the document ends this increment.
          if (result->modified == 1) break;
        }
      }
    });
  }
  // Readers use db itself rather than a copy. They mix sorted lookups by header.number, a count
  // and a dotted-path lookup while blocks are still being inserted.
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      Collection blocks = db.collection("Blocks");
      while (!done.load()) {
        auto newest = blocks.find_one(doc("{}"), {doc(R"({"header.number":-1})"), 0, 1});
        if (!newest.ok()) bad_reads++;
        auto page = blocks.find(doc("{}"), {doc(R"({"header.number":-1})"), 4, 4});
        if (!page.ok()) bad_reads++;
        auto counted = blocks.count(doc("{}"));
        if (!counted.ok()) bad_reads++;
        // "h1-151" exists only once writer 1 has begun inserting; until then find_one succeeds
        // with no document, which is not counted as bad.
        auto by_hash = blocks.find_one(doc(R"({"header.hash":"h1-151"})"));
        if (!by_hash.ok()) bad_reads++;
      }
    });
  }
  // Writers are the first kWriters threads, and done is set only after all of them have finished,
  // so the readers keep running across every write.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(bad_reads.load(), 0);
  auto total = db.collection("Blocks").count(doc("{}"));
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(*total, static_cast<std::uint64_t>(kWriters * kBlocksEach));
  auto waiting = validators.find_one(doc(R"({"peerid":"p"})"));
  ASSERT_TRUE(waiting.ok() && waiting.value());
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, (*waiting)->bson(), "waiting"));
  // 4 writers times 150 increments; any lost update leaves this below 600.
  EXPECT_EQ(bson_iter_int64(&it), kWriters * kIncrements) << "no lost update";
  auto newest = db.collection("Blocks").find_one(doc("{}"), {doc(R"({"header.number":-1})"), 0, 1});
  ASSERT_TRUE(newest.ok() && newest.value());
  bson_iter_t number;
  ASSERT_TRUE(bson_iter_init_find(&number, (*newest)->bson(), "header"));
  bson_iter_t inner;
  ASSERT_TRUE(bson_iter_recurse(&number, &inner) && bson_iter_find(&inner, "number"));
  // The highest number is 3*150+150 = 600, so the descending sort must yield it first.
  EXPECT_EQ(bson_iter_int64(&inner), kWriters * kBlocksEach);
}

TEST(Concurrency, ReadersAndWritersOnManyThreadsInMemory) {
  run_mixed_load(open_memory_database());
}

TEST(Concurrency, ReadersAndWritersOnManyThreadsOnAFile) {
  auto path = std::filesystem::temp_directory_path() /
              ("qv-store-concurrency-" + std::to_string(::getpid()) + ".sqlite");
  {
    // Scoped so the database is closed before its files are removed below.
    auto db = open_database(path);
    ASSERT_TRUE(db.ok()) << db.error();
    run_mixed_load(*db);
  }
  // Removes the database together with the journal files the engine keeps beside it, named by the
  // two suffixes.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
}

}  // namespace
}  // namespace qv::store
