/*
 * Tests insert_synced_validators, which stores a synced validator record unless it is already
 * stored or listed among the taken-out nodes, and announces each new one with a status event. Also
 * tests the BSON reader and writer for validator documents. Writes go through a fault-injecting
 * wrapper of an in-memory database, while the checks read the unwrapped one, so injected faults
 * never touch the checks.
 */
#include "consensus/synced_validators.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/fault_injection.h"

namespace qv::consensus {
namespace {

// Keeps every event as its name and payload joined by a space, and every log line; emitting always
// succeeds.
struct Recorder : EventSink, LogSink {
  Status emit(std::string_view name, std::string payload) override {
    events.push_back(std::string(name) + " " + payload);
    return {};
  }
  void write_log(std::string_view message) override { lines.emplace_back(message); }
  std::vector<std::string> events;
  std::vector<std::string> lines;
};

// Six fixed leading bytes followed by 32 bytes counting up from the seed, so different seeds give
// different peer identifiers.
chain::PeerId peer(std::uint8_t seed) {
  std::vector<std::uint8_t> bytes = {0x00, 36, 0x08, 0x01, 0x12, 0x20};
  for (int i = 0; i < 32; ++i) bytes.push_back(static_cast<std::uint8_t>(seed + i));
  return *chain::PeerId::from_bytes(bytes);
}

chain::WalletKey wallet(std::uint8_t fill) {
  chain::WalletKey key;
  key.bytes.fill(fill);
  return key;
}

// Reads every document of a collection; a failed find or a failed read ends the list early instead
// of failing the test.
std::vector<store::Document> all(const store::Database& database, std::string_view name) {
  std::vector<store::Document> documents;
  Result<store::Cursor> cursor = database.collection(name).find(store::Document());
  while (cursor.ok()) {
    Result<std::optional<store::Document>> next = cursor->next();
    if (!next.ok() || !*next) break;
    documents.push_back(std::move(**next));
  }
  return documents;
}

class SyncedValidators : public ::testing::Test {
 protected:
  std::shared_ptr<store::FaultInjector> faults = std::make_shared<store::FaultInjector>();
  store::Database raw = store::open_memory_database();
  store::Database database = store::with_faults(raw, faults);
  Recorder recorder;
};

TEST_F(SyncedValidators, ANewValidatorIsStoredOnceWithItsWaitingCount) {
  for (std::optional<std::int64_t> waiting :
       {std::optional<std::int64_t>(), std::optional<std::int64_t>(7)}) {
    // Peer 1 has no waiting count and peer 2 waits 7; each record goes in twice to check that the
    // second attempt is skipped.
    const wire::VSync record{peer(waiting ? 2 : 1), "ignored", wallet(3), waiting, "", ""};
    ASSERT_TRUE(insert_synced_validators(record, database, recorder, recorder).ok());
    ASSERT_TRUE(insert_synced_validators(record, database, recorder, recorder).ok());
  }
  const std::vector<store::Document> stored = all(raw, kValidatorsCollection);
  ASSERT_EQ(stored.size(), 2u);
  // A missing waiting count is stored as 0.
  EXPECT_EQ(read_validator_bson(stored[0])->waiting, 0);
  EXPECT_EQ(read_validator_bson(stored[1])->waiting, 7);
  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{"status \"" + peer(1).to_text() + " joined\"",
                                      "status \"" + peer(2).to_text() + " joined\""}));
  // Keys in the written order, after the identifier the store adds.
  std::vector<std::string> keys;
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, stored[0].bson()));
  while (bson_iter_next(&it)) keys.emplace_back(bson_iter_key(&it));
  // The record's message text is not stored; only these keys are.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"_id", "peerid", "wallet", "waiting", "ip", "join_date"}));
}

TEST_F(SyncedValidators, AValidatorTakenOutDoesNotComeBack) {
  // Listing peer 1 among the taken-out nodes makes its later sync a silent no-op that still
  // reports success.
  ASSERT_TRUE(raw.collection(kOutnodesCollection).insert_one(peerid_document(peer(1))).ok());
  ASSERT_TRUE(insert_synced_validators(wire::VSync{peer(1), "", wallet(3), 1, "", ""}, database,
                                       recorder, recorder)
                  .ok());
  EXPECT_TRUE(all(raw, kValidatorsCollection).empty());
  EXPECT_TRUE(recorder.events.empty());
}

TEST_F(SyncedValidators, FailedLookupsCountAsNotFoundAndAFailedInsertGivesItsText) {
  ASSERT_TRUE(raw.collection(kValidatorsCollection)
                  .insert_one(validator_document(Validator{peer(1), wallet(3), 0, "", ""}))
                  .ok());
  // Failing the validators lookup makes the stored peer look new, so a second copy is written
  // instead of an error being returned.
  faults->fail(store::Operation::find_one, kValidatorsCollection, 1);
  ASSERT_TRUE(insert_synced_validators(wire::VSync{peer(1), "", wallet(3), 1, "", ""}, database,
                                       recorder, recorder)
                  .ok());
  EXPECT_EQ(all(raw, kValidatorsCollection).size(), 2u);  // no unique index stops a second one
  // With inserts into validators failing, the new peer 2 gets kInsertValidatorFailed.
  faults->fail(store::Operation::insert_one, kValidatorsCollection);
  EXPECT_EQ(insert_synced_validators(wire::VSync{peer(2), "", wallet(3), 1, "", ""}, database,
                                     recorder, recorder)
                .error(),
            kInsertValidatorFailed);
}

TEST(ValidatorDocument, ReadsWhatItWritesAndTheLenientForms) {
  const Validator validator{peer(1), wallet(3), -4, "1.2.3.4", "2024"};
  // A negative waiting count and a non-empty ip and date survive a write and a read.
  EXPECT_EQ(*read_validator_bson(validator_document(validator)), validator);

  const std::string base = R"("peerid": ")" + peer(1).to_text() + R"(", "wallet": ")" +
                           wallet(3).to_text() + R"(", "ip": "", )";
  // An extra _id and a 32-bit waiting count are accepted; a missing join_date and a fractional
  // waiting count are refused.
  Result<store::Document> int32_waiting =
      store::Document::from_json("{\"_id\": 5, " + base + R"("waiting": 9, "join_date": ""})");
  EXPECT_EQ(read_validator_bson(*int32_waiting)->waiting, 9);
  Result<store::Document> no_date = store::Document::from_json("{" + base + R"("waiting": 9})");
  EXPECT_EQ(read_validator_bson(*no_date).error(), "missing field `join_date`");
  Result<store::Document> double_waiting =
      store::Document::from_json("{" + base + R"("waiting": 9.5, "join_date": ""})");
  EXPECT_FALSE(read_validator_bson(*double_waiting).ok());
}

}  // namespace
}  // namespace qv::consensus
