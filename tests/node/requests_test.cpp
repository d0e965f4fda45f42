// The request step and the answers that are no handshake.
#include "node/requests.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "chain/json_writer.h"
#include "consensus/membership.h"
#include "consensus/synced_validators.h"
#include "consensus_fixture.h"
#include "node_fixture.h"
#include "wire/messages.h"

namespace qv::node {
namespace {

using consensus::testing::signed_transfer;
using consensus::testing::test_peer_id;
using consensus::testing::test_wallet;
using testing::json_text;
using testing::NodeFixture;

// Each test gets a fresh node fixture, with a test relay set before the test body runs.
class Requests : public ::testing::Test {
 protected:
  void SetUp() override { node.use_relay(testing::test_relay(9, 9)); }
  NodeFixture node;
  // A sync record for peer 30. Its fourth field, 4, is read back below as the validator's waiting
  // value.
  wire::VSync peer_record{test_peer_id(30), "", test_wallet(30).key, 4, "10.0.0.3", "2024-01-05"};
};

TEST_F(Requests, ASyncMessageAddsTheValidator) {
  ASSERT_TRUE(
      handle_request(wire::write_node_request_json(wire::NodeRequest{peer_record}), node.context)
          .ok());
  const std::vector<store::Document> validators = node.all(consensus::kValidatorsCollection);
  ASSERT_EQ(validators.size(), 1u);
  Result<consensus::Validator> stored = consensus::read_validator_bson(validators[0]);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->peerid, test_peer_id(30));
  EXPECT_EQ(stored->waiting, 4);
  // Adding a validator sends no request to the network.
  EXPECT_TRUE(node.network.requests.empty());
}

TEST_F(Requests, SyncMessagesAddValidatorsOnlyWithinTheirBound) {
  // With a bound of one, only the first of three records is stored. The log shows exactly one line
  // that starts with the collection-full text; rfind at position 0 is a prefix test.
  node.state.bounds.validators = 1;
  for (int seed = 30; seed < 33; ++seed) {
    const wire::VSync record{test_peer_id(seed), "", test_wallet(seed).key, 4, "10.0.0.3", "d"};
    ASSERT_TRUE(
        handle_request(wire::write_node_request_json(wire::NodeRequest{record}), node.context)
            .ok());
  }
  const std::vector<store::Document> validators = node.all(consensus::kValidatorsCollection);
  ASSERT_EQ(validators.size(), 1u);
  EXPECT_EQ(consensus::read_validator_bson(validators[0])->peerid, test_peer_id(30));
  EXPECT_EQ(std::count_if(node.log.lines.begin(), node.log.lines.end(),
                          [](const std::string& line) {
                            return line.rfind(std::string(consensus::kCollectionFull), 0) == 0;
                          }),
            1);
}

TEST_F(Requests, AValidatorThatCannotBeInsertedEndsTheLoopWithItsText) {
  // Makes insert_one on the validators collection fail. The handler returns that text as its error
  // rather than logging it.
  node.faults->fail(store::Operation::insert_one, consensus::kValidatorsCollection);
  Status result =
      handle_request(wire::write_node_request_json(wire::NodeRequest{peer_record}), node.context);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), consensus::kInsertValidatorFailed);
}

TEST_F(Requests, OtherRequestsChangeNothing) {
  const chain::Transaction transfer =
      signed_transfer(test_wallet(20), test_wallet(21).key, "1", "0.01", 1);
  // Handshake, transfer, start-syncing and outnode requests all return ok. None of them touches a
  // collection, the mempool, events, the log or outgoing requests.
  for (const wire::NodeRequest& request :
       {wire::NodeRequest{wire::handshake_request()}, wire::NodeRequest{transfer},
        wire::NodeRequest{wire::StartSyncing{"go"}},
        wire::NodeRequest{wire::Outnode{test_peer_id(30), true}}}) {
    ASSERT_TRUE(handle_request(wire::write_node_request_json(request), node.context).ok());
  }
  EXPECT_TRUE(node.state.mempool.empty());
  EXPECT_TRUE(node.all(consensus::kValidatorsCollection).empty());
  EXPECT_TRUE(node.all(consensus::kOutnodesCollection).empty());
  EXPECT_TRUE(node.all("transactions").empty());
  EXPECT_TRUE(node.events.events.empty());
  EXPECT_TRUE(node.log.lines.empty());
  EXPECT_TRUE(node.network.requests.empty());
}

TEST_F(Requests, AnUndecodableRequestIsLoggedAndIgnored) {
  // Unknown type, non-JSON, empty text, and a sync message without fields each return ok. Each
  // logs exactly the decoder's own error text.
  for (const std::string_view text : {"{\"Unknown\":1}", "not json", "", "{\"SyncMessage\":{}}"}) {
    node.log.lines.clear();
    ASSERT_TRUE(handle_request(text, node.context).ok()) << text;
    ASSERT_EQ(node.log.lines.size(), 1u) << text;
    EXPECT_EQ(node.log.lines[0], wire::request_from_json(text).error());
  }
  EXPECT_TRUE(node.all(consensus::kValidatorsCollection).empty());
}

TEST_F(Requests, TheDuplicateIpAnswerRefusesTheNode) {
  // Whitespace around the JSON string does not matter.
  for (const std::string_view text : {"\"duplicate ip!\"", " \"duplicate ip!\"\n"}) {
    Status result = handle_answer(text, node.context);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "You can not use from Same IP for multiple nodes");
  }
}

TEST_F(Requests, OtherAnswersAreIgnored) {
  // A transaction is put in the mempool first, so any answer that cleared it would show up below.
  node.state.mempool.push_back(
      signed_transfer(test_wallet(20), test_wallet(21).key, "1", "0.01", 1));
  for (const std::string_view text :
       {"\"ok\"", "\"duplicate ip! \"", "\"Duplicate ip!\"", "\"duplicate ip!\" x", "42", "null",
        "{\"wallet\":\"w\"}", "", "\"duplicate \\u0069p!\""}) {
    Status result = handle_answer(text, node.context);
    // An escaped spelling is the same string.
    if (text == "\"duplicate \\u0069p!\"") {
      EXPECT_FALSE(result.ok());
      continue;
    }
    EXPECT_TRUE(result.ok()) << text;
  }
  // No ignored answer changes the sync flags, the mempool, events or snapshot calls.
  EXPECT_FALSE(node.state.synced);
  EXPECT_FALSE(node.state.awaiting_first_block);
  EXPECT_EQ(node.state.mempool.size(), 1u);
  EXPECT_TRUE(node.events.events.empty());
  EXPECT_EQ(node.snapshot_calls, 0);
}

}  // namespace
}  // namespace qv::node
