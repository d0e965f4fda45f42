// Shared test support of the node's steps; compiled into node_tests only.
#include "node_fixture.h"

#include "chain/bson_reader.h"
#include "chain/json_writer.h"
#include "consensus/documents.h"
#include "wire/relay_records.h"

namespace qv::node::testing {

// When fail_publish is set, this returns an error and records nothing; otherwise it keeps topic
// and payload in call order for the test to inspect.
Status RecordingNodeNetwork::publish(std::string_view topic, std::string payload) {
  if (fail_publish) return Error{"no peers subscribed"};
  published.push_back({std::string(topic), std::move(payload)});
  return {};
}

// Only records the address and reports the dial as started for it, so no connection is ever
// attempted.
consensus::DialOutcome RecordingNodeNetwork::dial(std::string_view address) {
  dials.emplace_back(address);
  return {consensus::DialOutcome::Kind::started, std::string(address), ""};
}

void RecordingNodeNetwork::send_request(const chain::PeerId& peer, std::string request_json) {
  requests.push_back({peer, std::move(request_json)});
}

void RecordingNodeNetwork::add_explicit_peer(const chain::PeerId& peer) {
  explicit_peers.push_back(peer);
}

void RecordingNodeNetwork::disconnect(const chain::PeerId& peer) { disconnected.push_back(peer); }

// The wallet is a reference to what test_wallet returns, and identity takes its key and phrase
// from it; state starts with an empty Relay at the fake clock's time, which works because clock is
// declared before state.
NodeFixture::NodeFixture(int wallet_seed, int peer_seed)
    : wallet(consensus::testing::test_wallet(wallet_seed)),
      identity{wallet.key, consensus::testing::test_peer_id(peer_seed), wallet.phrase},
      state(consensus::make_node_state(chain::Relay{}, clock.now())) {}

// Writes through raw rather than the fault-wrapped database, so injected faults never hit setup;
// the in-use relay goes to "relay", unlike add_known_relay's "relays".
void NodeFixture::use_relay(const chain::Relay& relay) {
  ASSERT_TRUE(
      raw.collection("relay").insert_one(consensus::to_store(wire::relay_to_document(relay))).ok());
  state.connected_relay = relay;
}

void NodeFixture::add_known_relay(const chain::Relay& relay) {
  ASSERT_TRUE(raw.collection("relays")
                  .insert_one(consensus::to_store(wire::relay_to_document(relay)))
                  .ok());
}

// Reads through raw and stops at the first failed read or at the cursor's end; a failed find
// records a non-fatal failure and yields an empty list.
std::vector<store::Document> NodeFixture::all(std::string_view collection) {
  std::vector<store::Document> documents;
  Result<store::Cursor> cursor = raw.collection(collection).find(store::Document());
  EXPECT_TRUE(cursor.ok());
  while (cursor.ok()) {
    Result<std::optional<store::Document>> next = cursor->next();
    if (!next.ok() || !*next) break;
    documents.push_back(std::move(**next));
  }
  return documents;
}

// A document that doesn't parse as a relay fails the test but is skipped, so the others still come
// back.
std::vector<chain::Relay> NodeFixture::relays(std::string_view collection) {
  std::vector<chain::Relay> found;
  for (const store::Document& document : all(collection)) {
    Result<chain::Relay> relay = chain::read_relay_bson(*document.bson());
    EXPECT_TRUE(relay.ok());
    if (relay.ok()) found.push_back(std::move(*relay));
  }
  return found;
}

std::vector<std::string> NodeFixture::event_texts(std::string_view name) const {
  std::vector<std::string> texts;
  for (const Event& event : events.named(name)) texts.push_back(event.payload);
  return texts;
}

// For example, test_relay(2, 3) pairs the peer id of seed 2 with the wallet of seed 3, at loopback
// TCP port 4001.
chain::Relay test_relay(int peer_seed, int wallet_seed) {
  const chain::PeerId peer = consensus::testing::test_peer_id(peer_seed);
  return chain::Relay{peer, consensus::testing::test_wallet(wallet_seed).text(),
                      "/ip4/127.0.0.1/tcp/4001/p2p/" + peer.to_text()};
}

std::string json_text(std::string_view text) {
  std::string payload;
  chain::append_json_string(text, payload);
  return payload;
}

}  // namespace qv::node::testing
