// The balance and block queries on a real database file in a fresh working directory: the
// answers' texts, paging by the database, and every failure answered without a crash.
#include "app/wallet_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chain/bson_writer.h"
#include "chain/json_writer.h"
#include "chain/keypair.h"
#include "consensus/wallets.h"
#include "store/chain_database.h"
#include "store/fault_injection.h"
#include "working_folder.h"

namespace qv::app {
namespace {

// Collects logged messages. The mutex guards the list, and lines() returns a copy taken under the
// lock.
class RecordingLog final : public LogSink {
 public:
  void write_log(std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A wallet whose public key bytes all equal the seed, so different seeds give different wallets.
chain::WalletKey wallet_of(std::uint8_t seed) {
  chain::Ed25519PublicKey key{};
  key.fill(seed);
  return chain::WalletKey(key);
}

chain::Amount amount(std::string_view text) { return chain::Amount::from_text(text).value(); }

// A peer id from a fixed prefix and 32 bytes derived from the seed; the byte arithmetic wraps
// modulo 256 through the cast.
chain::PeerId peer(int seed) {
  std::vector<std::uint8_t> bytes = {0x00, 36, 0x08, 0x01, 0x12, 0x20};
  for (int i = 0; i < 32; ++i) bytes.push_back(static_cast<std::uint8_t>(seed * 7 + i * 13));
  return chain::PeerId::from_bytes(bytes).value();
}

// Every field except the number-derived hashes is fixed, so two calls with the same number give
// equal blocks. Each block's `previous` is the hash of the one before it, and block 0 uses the
// genesis constant.
chain::Block block_numbered(std::int64_t number) {
  chain::Block block;
  block.header.number = number;
  block.header.hash = "hash-" + std::to_string(number);
  block.header.previous =
      number == 0 ? std::string(chain::kGenesisPrevious) : "hash-" + std::to_string(number - 1);
  block.header.validator = peer(1);
  block.header.relay = peer(2);
  block.header.merkel = std::string(chain::kEmptyBodyMerkel);
  block.header.signature.key = wallet_of(3);
  block.header.date = "2025-03-26 14:05:09";
  block.body.coinbase.data.relay_wallet = wallet_of(4);
  block.body.coinbase.data.reward.data.to = wallet_of(5);
  block.body.coinbase.data.reward.data.value = amount("50.000000000000");
  return block;
}

store::Document stored(const chain::Block& block) {
  return store::Document::copy_of(*chain::block_to_document(block).value());
}

class WalletQueries : public ::testing::Test {
 protected:
  // Connects again on each call and opens the database in the current working folder.
  store::Database database() { return store::connect_database().value(); }

  // The ASSERT inside this helper ends only the helper, not the calling test.
  void store_person(const chain::WalletKey& wallet, std::string_view balance) {
    consensus::Person person{wallet, amount(balance), {}};
    ASSERT_TRUE(database()
                    .collection(consensus::kPersonsCollection)
                    .insert_one(consensus::person_document(person))
                    .ok());
  }
  // Blocks 0 to 9, stored out of order so that only the sort can give the answer's order.
  void store_ten_blocks() {
    for (std::int64_t number : {3, 9, 0, 5, 1, 8, 2, 7, 4, 6}) {
      ASSERT_TRUE(database().collection("Blocks").insert_one(stored(block_numbered(number))).ok());
    }
  }

  WorkingFolder folder_;
  RecordingLog log_;
};

// The stored text is answered as it is ("7" stays "7"). An unknown wallet, an empty string and a
// wallet with a leading or trailing space all answer "0", so the text isn't trimmed; none of these
// is logged.
TEST_F(WalletQueries, BalanceIsTheStoredDecimalTextOrZero) {
  const chain::WalletKey rich = wallet_of(1);
  const chain::WalletKey round = wallet_of(2);
  store_person(rich, "50.000000000000");
  store_person(round, "7");
  struct Case {
    std::string wallet, answer;
  };
  const Case cases[] = {
      {rich.to_text(), "50.000000000000"}, {round.to_text(), "7"},
      {wallet_of(9).to_text(), "0"},       {rich.to_text() + " ", "0"},
      {" " + rich.to_text(), "0"},         {"", "0"},
  };
  for (const Case& c : cases) {
    Result<std::string> balance = sum_quorvins(c.wallet, log_);
    ASSERT_TRUE(balance.ok()) << c.wallet;
    EXPECT_EQ(balance.value(), c.answer) << c.wallet;
  }
  EXPECT_TRUE(log_.lines().empty());
}

// With two records for one wallet, the first one inserted is answered; the balances are not added
// up.
TEST_F(WalletQueries, BalanceOfTheFirstOfSeveralRecordsIsAnswered) {
  store_person(wallet_of(1), "1.500000000000");
  store_person(wallet_of(1), "2.000000000000");
  EXPECT_EQ(sum_quorvins(wallet_of(1).to_text(), log_).value(), "1.500000000000");
}

// A folder with the database file's name stops any handle from being made. The connection error is
// both returned and logged once.
TEST_F(WalletQueries, BalanceWithoutADatabaseIsRejectedAndLogged) {
  // A folder where the database file should be: no handle can be made.
  std::filesystem::create_directory(store::kDefaultDatabaseFile);
  Result<std::string> balance = sum_quorvins(wallet_of(1).to_text(), log_);
  ASSERT_FALSE(balance.ok());
  EXPECT_EQ(balance.error(), "Databse Connection has failed. check mongoDB server");
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{"Databse Connection has failed. check mongoDB server"});
}

// A failing find_one on persons rejects the balance with the text "0" and logs nothing, unlike a
// failed connection.
TEST_F(WalletQueries, BalanceAfterAFailedQueryIsRejectedWithZeroAndNotLogged) {
  store_person(wallet_of(1), "3.000000000000");
  auto faults = std::make_shared<store::FaultInjector>();
  faults->fail(store::Operation::find_one, consensus::kPersonsCollection);
  const DatabaseConnector failing = [&] {
    return Result<store::Database>(store::with_faults(database(), faults));
  };
  Result<std::string> balance = sum_quorvins(wallet_of(1).to_text(), log_, failing);
  ASSERT_FALSE(balance.ok());
  EXPECT_EQ(balance.error(), "0");
  EXPECT_TRUE(log_.lines().empty());
}

// A numeric balance, a missing balance and a non-decimal text all reject with "0". delete_many
// with an empty filter clears the collection before each record, so only one is there.
TEST_F(WalletQueries, BalanceOfARecordThatIsNoPersonIsRejectedWithZero) {
  const std::string wallet = wallet_of(1).to_text();
  const std::string records[] = {
      R"({"wallet":")" + wallet + R"(","balance":5,"trxs_hashes":[]})",
      R"({"wallet":")" + wallet + R"(","trxs_hashes":[]})",
      R"({"wallet":")" + wallet + R"(","balance":"five","trxs_hashes":[]})",
  };
  for (const std::string& record : records) {
    const store::Collection persons = database().collection(consensus::kPersonsCollection);
    ASSERT_TRUE(persons.delete_many(store::Document()).ok());
    ASSERT_TRUE(persons.insert_one(store::Document::from_json(record).value()).ok());
    Result<std::string> balance = sum_quorvins(wallet, log_);
    ASSERT_FALSE(balance.ok()) << record;
    EXPECT_EQ(balance.error(), "0");
  }
  // A stored wallet text that is no address is looked up as text but can't be read back.
  ASSERT_TRUE(database()
                  .collection(consensus::kPersonsCollection)
                  .insert_one(store::Document::from_json(
                                  R"({"wallet":"nobody","balance":"1","trxs_hashes":[]})")
                                  .value())
                  .ok());
  EXPECT_EQ(sum_quorvins("nobody", log_).error(), "0");
}

std::vector<std::int64_t> numbers(const std::vector<chain::Block>& blocks) {
  std::vector<std::int64_t> out;
  for (const chain::Block& block : blocks) out.push_back(block.header.number);
  return out;
}

// Four blocks a page, newest first; page n skips 4 * (n - 1), so page 3 skips 8 and gives 1 and 0.
// UINT64_MAX wraps to a skip of 2^64 - 8, and 2^61 gives a skip of 2^63 - 4.
TEST_F(WalletQueries, BlocksArePagedNewestFirstFourAPage) {
  store_ten_blocks();
  struct Case {
    std::uint64_t page;
    std::vector<std::int64_t> numbers;
  };
  const Case cases[] = {
      {1, {9, 8, 7, 6}},
      {2, {5, 4, 3, 2}},
      {3, {1, 0}},
      {4, {}},
      {0, {}},  // its skip wraps to 2^64 - 4, which the database can't take
      {UINT64_MAX, {}},
      {std::uint64_t{1} << 61, {}},        // the largest skip that can be sent: nothing there
      {(std::uint64_t{1} << 61) + 1, {}},  // a skip of 2^63: can't be sent
  };
  for (const Case& c : cases) {
    EXPECT_EQ(numbers(latest_blocks(c.page)), c.numbers) << c.page;
  }
}

// A page holds whole blocks equal to those stored. blocks_json joins their JSON forms with commas
// inside brackets, and an empty page gives "[]".
TEST_F(WalletQueries, BlocksAreAnsweredWholeInTheirJsonForm) {
  store_ten_blocks();
  const std::vector<chain::Block> page = latest_blocks(3);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0], block_numbered(1));
  EXPECT_EQ(page[1], block_numbered(0));
  EXPECT_EQ(blocks_json(page), "[" + chain::write_block_json(block_numbered(1)) + "," +
                                   chain::write_block_json(block_numbered(0)) + "]");
  EXPECT_EQ(blocks_json({}), "[]");
}

// When the cursor fails partway, the blocks read before the failure are answered (9 and 8 with the
// failure at 3). A failed find or a failed connection gives an empty page, not an error.
TEST_F(WalletQueries, BlockFailuresAnswerWhatWasReadBefore) {
  store_ten_blocks();
  auto faults = std::make_shared<store::FaultInjector>();
  const DatabaseConnector with_faults = [&] {
    return Result<store::Database>(store::with_faults(database(), faults));
  };
  faults->fail_cursor(store::Operation::find, "Blocks", 3);
  EXPECT_EQ(numbers(latest_blocks(1, with_faults)), (std::vector<std::int64_t>{9, 8}));
  faults->clear();
  faults->fail(store::Operation::find, "Blocks");
  EXPECT_TRUE(latest_blocks(1, with_faults).empty());

  const DatabaseConnector no_database = [] {
    return Result<store::Database>(Error{"Database Connection Problem-(db-12)"});
  };
  EXPECT_TRUE(latest_blocks(1, no_database).empty());
}

TEST_F(WalletQueries, ABlockDocumentThatIsNoBlockEndsThePage) {
  store_ten_blocks();
  ASSERT_TRUE(database()
                  .collection("Blocks")
                  .insert_one(store::Document::from_json(R"({"header":{"number":8}})").value())
                  .ok());
  // The broken document sorts between 9 and the older 8 (equal numbers keep stored order).
  EXPECT_EQ(numbers(latest_blocks(1)), (std::vector<std::int64_t>{9, 8}));
  // The broken document still takes a slot on page 1, so page 2 skips 9, 8, the broken one and 7,
  // and starts at 6.
  EXPECT_EQ(numbers(latest_blocks(2)), (std::vector<std::int64_t>{6, 5, 4, 3}));
}

// With no database handle possible, the page is empty.
TEST_F(WalletQueries, BlocksWithoutADatabaseFileAreAnEmptyPage) {
  std::filesystem::create_directory(store::kDefaultDatabaseFile);
  EXPECT_TRUE(latest_blocks(1).empty());
}

}  // namespace
}  // namespace qv::app
