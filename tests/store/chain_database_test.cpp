// connect_database and get_last_block: the newest block is the one with the largest number (a
// numeric sort, in whatever order the blocks were stored), an empty chain gives none, and each
// failure gives its fixed text.
#include "store/chain_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "chain/bson_writer.h"
#include "store/fault_injection.h"
#include "store_test_support.h"

namespace qv::store {
namespace {

chain::PeerId peer(std::uint8_t seed) {
  // The second prefix byte, 0x20, is 32, matching the 32 digest bytes pushed after it.
  std::vector<std::uint8_t> multihash = {0x12, 0x20};
  for (int i = 0; i < 32; ++i) multihash.push_back(static_cast<std::uint8_t>(seed + i));
  auto id = chain::PeerId::from_bytes(multihash);
  // A bad id records a failure but still returns a default PeerId, so the test keeps going.
  if (!id.ok()) ADD_FAILURE() << id.error();
  return id.ok() ? *id : chain::PeerId();
}

chain::Block block(std::int64_t number) {
  chain::Block b;
  b.header.number = number;
  // The hash letter follows number % 6: 1 gives 'b', 2 gives 'c' and 10 gives 'e'. Blocks with
  // these numbers therefore differ in hash as well as number.
  b.header.hash = std::string(64, static_cast<char>('a' + number % 6));
  b.header.previous = std::string(chain::kGenesisPrevious);
  b.header.validator = peer(1);
  b.header.relay = peer(2);
  b.header.merkel = std::string(chain::kEmptyBodyMerkel);
  b.header.date = "2026-12-15 05:57:01 UTC";
  b.body.coinbase.merkel = std::string(chain::kEmptyBodyMerkel);
  b.body.coinbase.data.reward.data.from = std::string(chain::kCoinbaseSender);
  return b;
}

void store_block(const Database& db, const chain::Block& b) {
  auto document = chain::block_to_document(b);
  // An ASSERT here returns only from this helper, not from the calling test.
  ASSERT_TRUE(document.ok()) << document.error();
  ASSERT_TRUE(db.collection("Blocks").insert_one(Document::copy_of(**document)).ok());
}

TEST(GetLastBlock, AnEmptyChainGivesNone) {
  Database db = open_memory_database();
  auto last = get_last_block(db);
  ASSERT_TRUE(last.ok()) << last.error();
  EXPECT_FALSE(last.value());
}

TEST(GetLastBlock, GivesTheLargestNumberWhateverTheStoringOrder) {
  // Starting sorted, next_permutation visits all six storing orders. Compared as text, "2" would
  // beat "10", so only a numeric sort returns 10.
  std::vector<std::int64_t> numbers = {1, 2, 10};
  do {
    Database db = open_memory_database();
    for (std::int64_t n : numbers) store_block(db, block(n));
    auto last = get_last_block(db);
    ASSERT_TRUE(last.ok()) << last.error();
    ASSERT_TRUE(last.value());
    EXPECT_EQ((*last)->header.number, 10);
    // Comparing the whole block shows that every field round-trips through the stored document,
    // not just the number.
    EXPECT_EQ(**last, block(10)) << "read back whole";
  } while (std::next_permutation(numbers.begin(), numbers.end()));
}

TEST(GetLastBlock, ANewestDocumentThatIsNoBlockFailsEvenWhenOlderOnesAreValid) {
  Database db = open_memory_database();
  store_block(db, block(1));
  store_block(db, block(2));
  // Block 3 has only a number, so it sorts newest but cannot become a block. The read fails rather
  // than falling back to block 2.
  ASSERT_TRUE(db.collection("Blocks")
                  .insert_one(testing::doc(R"({"header":{"number":{"$numberLong":"3"}}})"))
                  .ok());
  auto last = get_last_block(db);
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error(), "Failed to deserialize block document");
}

TEST(GetLastBlock, QueryAndCursorFailuresGiveTheirTexts) {
  Database inner = open_memory_database();
  store_block(inner, block(1));
  auto faults = std::make_shared<FaultInjector>();
  Database db = with_faults(inner, faults);
  faults->fail(Operation::find, "Blocks");
  auto query = get_last_block(db);
  ASSERT_FALSE(query.ok());
  EXPECT_EQ(query.error(), "Failed to query blocks collection");
  // Clearing the first fault lets the query succeed, so the second failure can only come from the
  // cursor.
  faults->clear();
  faults->fail_cursor(Operation::find, "Blocks", 1);
  auto cursor = get_last_block(db);
  ASSERT_FALSE(cursor.ok());
  EXPECT_EQ(cursor.error(), "Failed to get document from cursor");
}

TEST(ConnectDatabase, SharesOneDatabaseBetweenCallsAndNamesItsFailure) {
  auto folder =
      std::filesystem::temp_directory_path() / ("qv-store-connect-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  {
    // Both calls open the same file. A block stored through the first handle is read back through
    // the second.
    auto first = connect_database(folder / "Quorvelane.db");
    auto second = connect_database(folder / "Quorvelane.db");
    ASSERT_TRUE(first.ok() && second.ok());
    store_block(*first, block(4));
    auto last = get_last_block(*second);
    ASSERT_TRUE(last.ok() && last.value());
    EXPECT_EQ((*last)->header.number, 4);
  }
  // The parent folder does not exist, so the connection fails with its fixed text.
  auto failed = connect_database(folder / "no-such-folder" / "Quorvelane.db");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Database Connection Problem-(db-12)");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace qv::store
