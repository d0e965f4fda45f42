// gossipsub: the RPC wire form, message signatures and strict validation, and the router's
// behaviour (mesh, fanout, gossip, duplicates, explicit peers, size limit), with routers wired
// together in memory and a made-up clock.
#include "p2p/gossipsub.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "p2p/gossipsub_router.h"
#include "p2p/gossipsub_rpc.h"

namespace qv::p2p {
namespace {

using namespace std::chrono_literals;

// Copies each character of text into one byte, so bytes("a") is the single byte 0x61; message ids,
// payloads and IHAVE/IWANT entries in these tests are all built this way.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Settings shared by most router tests: 20 heartbeat windows of message history, a 30 s fanout
// lifetime, a 120 s duplicate window and flood publishing on; single tests copy it and change one
// or two fields.
GossipsubConfig node_config() {
  GossipsubConfig config;
  config.history_length = 20;
  config.fanout_ttl = std::chrono::seconds(30);
  config.duplicate_cache_time = std::chrono::seconds(120);
  config.flood_publish = true;
  // The message id is the payload itself, so two authors publishing "tx" produce the same id,
  // publish returns bytes("block") as the id, and IWANT or IHAVE can name a message by its
  // payload.
  config.message_id = [](const GossipWireMessage& message) { return message.data; };
  return config;
}

// Builds a message on topic Validators with a fixed 8-byte seqno whose last byte is 7, then signs
// it with author's key; the fixed seqno lets the "changed seqno" case flip a known byte.
GossipWireMessage signed_message(const Keypair& author, std::string_view data) {
  GossipWireMessage message;
  message.data = bytes(data);
  message.seqno = Bytes{0, 0, 0, 0, 0, 0, 0, 7};
  message.topic = "Validators";
  sign_gossip_message(message, author);
  return message;
}

// Every RPC section is filled, including a message with empty data and one PRUNE with a backoff
// and one without, so equality after the round trip requires the codec to keep an absent value
// apart from an empty or zero one.
TEST(GossipRpc, RoundTripsEveryPart) {
  const Keypair author = Keypair::generate();
  GossipRpc rpc;
  rpc.subscriptions = {{true, "Validators"}, {false, "other"}};
  rpc.messages = {signed_message(author, "payload"), signed_message(author, "")};
  rpc.control.ihave = {{"Validators", {bytes("a"), bytes("b")}}};
  rpc.control.iwant = {{{bytes("c")}}};
  rpc.control.graft = {{"Validators"}};
  rpc.control.prune = {{"Validators", 60}, {"old", std::nullopt}};
  rpc.control.idontwant = {{{bytes("d")}}};
  auto decoded = decode_gossip_rpc(encode_gossip_rpc(rpc));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(*decoded, rpc);
}

TEST(GossipRpc, MalformedRpcsAreErrors) {
  // Each first byte is a protobuf key, field << 3 | wire type: 0x0A is field 1 length-delimited,
  // 0x12 is 2 << 3 | 2, and 0x1A is 3 << 3 | 2. In 0x12 0x05 0x01 the declared length 5 exceeds
  // the single byte that follows.
  const std::vector<Bytes> cases = {
      {0x12, 0x05, 0x01},        // a message field longer than the rest
      {0x0A, 0x02, 0x08},        // a subscription cut inside its field
      {0x12, 0x02, 0x0A, 0x80},  // a message whose author length is a cut varint
      {0x1A, 0x03, 0x22, 0x01},  // control with a prune that runs past its end
      {0x0B},                    // wire type 3 is not used by protobuf3 encoders
  };
  // Each input must give an error result rather than a partially filled RPC.
  for (const auto& input : cases) EXPECT_FALSE(decode_gossip_rpc(input).ok());
  // Unknown fields are skipped.
  auto unknown = decode_gossip_rpc(Bytes{0x48, 0x01, 0x52, 0x01, 0x00});
  // The input holds field 9 as varint 1 (0x48 = 9 << 3 | 0) and field 10 as a one-byte
  // length-delimited value (0x52 = 10 << 3 | 2); both are skipped, so the decoded RPC has nothing
  // in it.
  ASSERT_TRUE(unknown.ok());
  EXPECT_TRUE(unknown->empty());
}

// On success verify_gossip_message returns the author's PeerId, the same one
// PeerId::from_public_key gives for the signing key.
TEST(GossipSignature, ValidSignatureGivesTheAuthor) {
  const Keypair author = Keypair::generate();
  auto checked = verify_gossip_message(signed_message(author, "hello"));
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_EQ(*checked, PeerId::from_public_key(author.public_key()));
}

// Each case starts from a valid signed message and damages one part: a signed field, a seqno that
// is missing or not 8 bytes, a missing author or signature, an author that is not a peer id or not
// the signer, or a key belonging to another peer.
TEST(GossipSignature, StrictValidationRefusesIncompleteOrForgedMessages) {
  const Keypair author = Keypair::generate();
  const Keypair other = Keypair::generate();
  struct Case {
    const char* name;
    std::function<void(GossipWireMessage&)> damage;
  };
  const Case cases[] = {
      {"changed payload", [](GossipWireMessage& m) { m.data = bytes("hellO"); }},
      {"changed topic", [](GossipWireMessage& m) { m.topic = "other"; }},
      {"changed seqno", [](GossipWireMessage& m) { (*m.seqno)[7] ^= 1; }},
      {"no seqno", [](GossipWireMessage& m) { m.seqno.reset(); }},
      {"short seqno",
       [](GossipWireMessage& m) {
         m.seqno = Bytes{1, 2, 3};
       }},
      {"no author", [](GossipWireMessage& m) { m.from.reset(); }},
      {"no signature", [](GossipWireMessage& m) { m.signature.reset(); }},
      {"author is no peer id", [](GossipWireMessage& m) { m.from = bytes("nonsense"); }},
      {"another author",
       [&other](GossipWireMessage& m) {
         // A real peer id, but not the signer's, so the signature made with author's key does not
         // fit the claimed author.
         m.from = PeerId::from_public_key(other.public_key()).bytes();
       }},
      {"key of another peer",
       [&other](GossipWireMessage& m) { m.key = other.public_key().encode(); }},
  };
  // A fresh message per case keeps the damage of one case out of the next; the case name is
  // printed if a damaged message verifies.
  for (const auto& c : cases) {
    GossipWireMessage message = signed_message(author, "hello");
    c.damage(message);
    EXPECT_FALSE(verify_gossip_message(message).ok()) << c.name;
  }
  // The author's own key, given explicitly, is fine.
  GossipWireMessage with_key = signed_message(author, "hello");
  // A key field that matches the author must verify, so a present key is compared with the author
  // rather than refused outright.
  with_key.key = author.public_key().encode();
  EXPECT_TRUE(verify_gossip_message(with_key).ok());
}

// Routers wired together in memory; every RPC goes through the encoder and decoder.
class Network {
 public:
  // Every router added later is created with this one config.
  explicit Network(GossipsubConfig config = node_config()) : config_(std::move(config)) {}

  // Creates a router with a fresh keypair and keeps the key, so tests can sign messages as this
  // node; the returned PeerId is the key for both maps.
  PeerId add_node() {
    Keypair key = Keypair::generate();
    PeerId id = PeerId::from_public_key(key.public_key());
    routers_.emplace(id, std::make_unique<GossipRouter>(key, config_));
    keys_.emplace(id, key);
    return id;
  }
  // map::at throws for an unknown id instead of inserting an empty entry.
  GossipRouter& operator[](const PeerId& id) { return *routers_.at(id); }
  const Keypair& key(const PeerId& id) const { return keys_.at(id); }

  // Both routers must know each other before either can send; a's router is given b with true, b's
  // router is given a with false.
  void connect(const PeerId& a, const PeerId& b, GossipProtocol protocol = GossipProtocol::v1_1) {
    routers_.at(a)->add_peer(b, protocol, true);
    routers_.at(b)->add_peer(a, protocol, false);
  }
  void disconnect(const PeerId& a, const PeerId& b) {
    routers_.at(a)->remove_peer(b);
    routers_.at(b)->remove_peer(a);
  }

  // Delivers RPCs until nobody has anything left to send; records what each node received.
  void pump() {
    // At most 100 rounds: a round in which no router had anything to send ends the loop, and
    // reaching the limit fails the test, which catches routers that keep answering each other
    // forever.
    for (int round = 0; round < 100; ++round) {
      bool moved = false;
      for (auto& [from, router] : routers_) {
        // Each RPC is recorded under its (sender, receiver) pair before delivery, then encoded and
        // decoded, so every hop also tests the wire codec.
        for (auto& [to, rpc] : router->take_outgoing()) {
          sent_[{from, to}].push_back(rpc);
          auto decoded = decode_gossip_rpc(encode_gossip_rpc(rpc));
          ASSERT_TRUE(decoded.ok());
          // An RPC addressed to an id that has no router is recorded but not delivered; delivery
          // uses the shared clock now.
          if (routers_.count(to)) routers_.at(to)->handle_rpc(from, std::move(*decoded), now);
          moved = true;
        }
      }
      // Events are drained after every round; only received messages are kept, other event kinds
      // are discarded.
      for (auto& [id, router] : routers_) {
        for (auto& event : router->take_events()) {
          if (auto* message = std::get_if<GossipMessageReceived>(&event)) {
            received_[id].push_back(*message);
          }
        }
      }
      // Checked after the events are collected, so deliveries from the last busy round are
      // recorded.
      if (!moved) return;
    }
    FAIL() << "RPCs kept flowing";
  }

  // All routers run their heartbeat at the same now before any heartbeat RPC is delivered; pump
  // then settles the replies.
  void heartbeat_all() {
    for (auto& [id, router] : routers_) router->heartbeat(now);
    pump();
  }

  std::vector<GossipMessageReceived>& received(const PeerId& id) { return received_[id]; }
  std::vector<GossipRpc>& sent(const PeerId& from, const PeerId& to) { return sent_[{from, to}]; }

  // Tests move time by changing this value; the network itself never advances it.
  GossipClock::time_point now = GossipClock::now();

 private:
  GossipsubConfig config_;
  std::map<PeerId, std::unique_ptr<GossipRouter>> routers_;
  std::map<PeerId, Keypair> keys_;
  std::map<PeerId, std::vector<GossipMessageReceived>> received_;
  // Keyed by (sender, receiver); pump appends every RPC here, which lets a test look for PRUNEs
  // sent from one node to another.
  std::map<std::pair<PeerId, PeerId>, std::vector<GossipRpc>> sent_;
};

// The first pump exchanges subscriptions; a's publish then reaches b once, with a as both author
// and sender, and a gets no event for its own message.
TEST(GossipRouter, PublishedMessageArrivesSignedWithItsAuthor) {
  Network net;
  const PeerId a = net.add_node(), b = net.add_node();
  net[a].subscribe("Validators");
  net[b].subscribe("Validators");
  net.connect(a, b);
  net.pump();
  auto id = net[a].publish("Validators", bytes("block"), net.now);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(*id, bytes("block"));
  net.pump();
  ASSERT_EQ(net.received(b).size(), 1u);
  const auto& event = net.received(b)[0];
  EXPECT_EQ(event.data, bytes("block"));
  EXPECT_EQ(event.author, a);
  EXPECT_EQ(event.propagation_source, a);
  EXPECT_EQ(event.topic, "Validators");
  EXPECT_EQ(event.sequence_number.size(), 8u);
  EXPECT_EQ(event.message_id, bytes("block"));
  EXPECT_TRUE(net.received(a).empty());
}

// Timeline from t: a publishes, a's repeat at t+1 s fails, c's publish at t+60 s fails, and at
// t+181 s, beyond the 120 s window, c's publish reaches b again and reaches a for the first time.
TEST(GossipRouter, SamePayloadIsDeliveredOncePer120SecondsWhoeverSendsIt) {
  Network net;
  const PeerId a = net.add_node(), b = net.add_node(), c = net.add_node();
  for (const auto& id : {a, b, c}) net[id].subscribe("Validators");
  net.connect(a, b);
  net.connect(c, b);
  net.pump();
  ASSERT_TRUE(net[a].publish("Validators", bytes("tx"), net.now).ok());
  net.pump();
  // The author's own repeat fails at once.
  auto again = net[a].publish("Validators", bytes("tx"), net.now + 1s);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kPublishDuplicate);
  // Another author with the same payload: b has seen it and drops it (c got it through b).
  net.now += 60s;
  auto from_c = net[c].publish("Validators", bytes("tx"), net.now);
  // c already got a's message through b in the first pump, so c's own publish of "tx" is refused
  // and b receives nothing new.
  EXPECT_FALSE(from_c.ok());
  EXPECT_EQ(net.received(b).size(), 1u);
  // After 120 s the identity is forgotten everywhere and the payload travels again.
  net.now += 121s;
  // The heartbeats run 181 s after the first publish, past the 120 s duplicate window, before c
  // publishes again.
  net.heartbeat_all();
  ASSERT_TRUE(net[c].publish("Validators", bytes("tx"), net.now).ok());
  net.pump();
  EXPECT_EQ(net.received(b).size(), 2u);
  EXPECT_EQ(net.received(a).size(), 1u);
}

TEST(GossipRouter, PublishFailsWithoutSubscribersOrWhenTooLarge) {
  Network net;
  const PeerId a = net.add_node(), b = net.add_node();
  net[a].subscribe("Validators");
  // Only a subscribes and no peer is connected, so nobody would get the message.
  auto alone = net[a].publish("Validators", bytes("x"), net.now);
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(alone.error(), kPublishInsufficientPeers);
  // A failed publish does not mark the payload as seen.
  net[b].subscribe("Validators");
  net.connect(a, b);
  net.pump();
  // Accepted now with the same payload "x", which shows the failed publish left no entry in the
  // seen cache.
  EXPECT_TRUE(net[a].publish("Validators", bytes("x"), net.now).ok());
  // 65,536 bytes of payload alone already fill the limit, and the encoded message adds author,
  // seqno, topic, signature and field headers on top.
  auto big = net[a].publish("Validators", Bytes(65'536, 'z'), net.now);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), kPublishTooLarge);
  // Just within the limit: the whole encoded message fits in 65,536 bytes.
  GossipWireMessage probe = signed_message(net.key(a), std::string(65'000, 'p'));
  // Everything in the encoded message except the payload, measured with 65,000 bytes so that the
  // length prefix of the data has the same size as for the payloads below. If it were 200, a
  // payload of 65,337 bytes encodes to 65,537 bytes and is refused, while 65,336 bytes encodes to
  // exactly 65,536.
  const std::size_t overhead = encoded_message_size(probe) - 65'000;
  EXPECT_EQ(net[a].publish("Validators", Bytes(65'536 - overhead + 1, 'w'), net.now).error(),
            kPublishTooLarge);
  EXPECT_TRUE(net[a].publish("Validators", Bytes(65'536 - overhead, 'y'), net.now).ok());
}

// a and c are not connected, so c only receives the message because b forwards it through its
// mesh; the author stays a while the propagation source is b.
TEST(GossipRouter, MessagesTravelOnThroughTheMesh) {
  Network net;
  const PeerId a = net.add_node(), b = net.add_node(), c = net.add_node();
  for (const auto& id : {a, b, c}) net[id].subscribe("Validators");
  net.connect(a, b);
  net.connect(b, c);
  net.pump();
  EXPECT_TRUE(net[b].mesh_peers("Validators").count(c));
  ASSERT_TRUE(net[a].publish("Validators", bytes("hop"), net.now).ok());
  net.pump();
  ASSERT_EQ(net.received(c).size(), 1u);
  EXPECT_EQ(net.received(c)[0].author, a);
  EXPECT_EQ(net.received(c)[0].propagation_source, b);
}

// Handed straight to b: one message whose data changed after signing and one with no seqno, author
// or signature. Neither may reach b's node or be forwarded to c.
TEST(GossipRouter, BadlySignedMessageIsNeitherDeliveredNorForwarded) {
  Network net;
  const PeerId a = net.add_node(), b = net.add_node(), c = net.add_node();
  for (const auto& id : {a, b, c}) net[id].subscribe("Validators");
  net.connect(a, b);
  net.connect(b, c);
  net.pump();
  GossipWireMessage forged = signed_message(net.key(a), "forged");
  forged.data = bytes("changed");
  GossipRpc rpc;
  rpc.messages.push_back(forged);
  GossipWireMessage unsigned_message;
  unsigned_message.data = bytes("plain");
  unsigned_message.topic = "Validators";
  rpc.messages.push_back(unsigned_message);
  net[b].handle_rpc(a, rpc, net.now);
  net.pump();
  EXPECT_TRUE(net.received(b).empty());
  EXPECT_TRUE(net.received(c).empty());
}

// A hub with 20 subscribed peers; after three heartbeats its mesh must hold between 5 and 12 of
// them, and mesh membership must agree on both sides.
TEST(GossipRouter, MeshStaysWithinItsBounds) {
  Network net;
  const PeerId hub = net.add_node();
  net[hub].subscribe("Validators");
  std::vector<PeerId> others;
  for (int i = 0; i < 20; ++i) {
    others.push_back(net.add_node());
    net[others.back()].subscribe("Validators");
    net.connect(hub, others.back());
  }
  net.pump();
  // Each heartbeat comes 1 s after the last, and pump delivers its GRAFTs and PRUNEs before the
  // next one.
  for (int i = 0; i < 3; ++i) {
    net.now += 1s;
    net.heartbeat_all();
  }
  const auto mesh = net[hub].mesh_peers("Validators");
  EXPECT_GE(mesh.size(), 5u);
  EXPECT_LE(mesh.size(), 12u);
  // Every peer that the hub counts as a mesh member counts the hub as one too.
  for (const auto& peer : mesh) EXPECT_TRUE(net[peer].mesh_peers("Validators").count(hub));
  // Flood publishing reaches every subscriber, mesh or not.
  ASSERT_TRUE(net[hub].publish("Validators", bytes("all"), net.now).ok());
  net.pump();
  // Each of the 20 peers, inside the mesh or not, gets exactly one copy: flood publishing sends to
  // every subscriber, and duplicate copies are dropped.
  for (const auto& peer : others) EXPECT_EQ(net.received(peer).size(), 1u);
}

// a marks b explicit before they connect, so a never puts b in its mesh; c is an ordinary peer and
// reaches b only through a.
TEST(GossipRouter, ExplicitPeersGetMessagesButNeverJoinTheMesh) {
  Network net;
  const PeerId a = net.add_node(), b = net.add_node(), c = net.add_node();
  for (const auto& id : {a, b, c}) net[id].subscribe("Validators");
  net[a].add_explicit_peer(b);
  net.connect(a, b);
  net.connect(a, c);
  net.pump();
  net.now += 1s;
  net.heartbeat_all();
  EXPECT_FALSE(net[a].mesh_peers("Validators").count(b));
  // b's GRAFT was answered with PRUNE, so b does not count a as a mesh member either.
  EXPECT_FALSE(net[b].mesh_peers("Validators").count(a));
  // A message c publishes reaches b through a, which forwards to explicit peers.
  ASSERT_TRUE(net[c].publish("Validators", bytes("explicit"), net.now).ok());
  net.pump();
  EXPECT_EQ(net.received(b).size(), 1u);
}

// After b's PRUNE with a 60 s backoff, a heartbeat 30 s later must not graft b again, while one at
// 61 s, past the backoff, puts b back into a's mesh.
TEST(GossipRouter, PrunedPeerIsNotGraftedAgainDuringBackoff) {
  Network net;
  const PeerId a = net.add_node(), b = net.add_node();
  net[a].subscribe("Validators");
  net[b].subscribe("Validators");
  net.connect(a, b);
  net.pump();
  ASSERT_TRUE(net[a].mesh_peers("Validators").count(b));
  GossipRpc prune;
  prune.control.prune.push_back({"Validators", 60});
  net[a].handle_rpc(b, prune, net.now);
  EXPECT_FALSE(net[a].mesh_peers("Validators").count(b));
  net.now += 30s;
  net[a].heartbeat(net.now);
  EXPECT_FALSE(net[a].mesh_peers("Validators").count(b));
  net.now += 31s;
  net[a].heartbeat(net.now);
  EXPECT_TRUE(net[a].mesh_peers("Validators").count(b));
}

// a learns a message from a third peer and its forward to b is discarded, so b can get it only by
// answering the IHAVE with IWANT, which pump then serves from a's message cache.
TEST(GossipRouter, IHaveLeadsToIWantAndTheMessage) {
  GossipsubConfig config = node_config();
  Network net(config);
  const PeerId a = net.add_node(), b = net.add_node();
  net[a].subscribe("Validators");
  net[b].subscribe("Validators");
  net.connect(a, b);
  net.pump();
  // A message a got from elsewhere, announced to b by gossip only.
  const PeerId author = net.add_node();
  GossipWireMessage message = signed_message(net.key(author), "gossiped");
  // The author is added only on a's side, which is enough for a to accept the RPC below from it.
  net[a].add_peer(author, GossipProtocol::v1_1, false);
  GossipRpc carrying;
  carrying.messages.push_back(message);
  net[a].handle_rpc(author, carrying, net.now);
  net[a].take_outgoing();  // drop the mesh forward to b: only gossip remains
  // a's own delivery event is dropped here, so pump records nothing for a.
  net[a].take_events();
  GossipRpc ihave;
  ihave.control.ihave.push_back({"Validators", {bytes("gossiped")}});
  net[b].handle_rpc(a, ihave, net.now);
  net.pump();
  ASSERT_EQ(net.received(b).size(), 1u);
  EXPECT_EQ(net.received(b)[0].data, bytes("gossiped"));
  // Announcing it again asks for nothing: b has seen it.
  net[b].handle_rpc(a, ihave, net.now);
  EXPECT_TRUE(net[b].take_outgoing().empty());
}

// node_config keeps 20 heartbeat windows: after 19 heartbeats the message is still served to
// IWANT, and after the 20th it is not.
TEST(GossipRouter, MessageCacheServesTwentyHeartbeatsOfHistory) {
  Network net;
  const PeerId a = net.add_node(), b = net.add_node();
  net[a].subscribe("Validators");
  net[b].subscribe("Validators");
  net.connect(a, b);
  net.pump();
  ASSERT_TRUE(net[a].publish("Validators", bytes("old"), net.now).ok());
  net.pump();
  GossipRpc iwant;
  iwant.control.iwant.push_back({{bytes("old")}});
  for (int i = 0; i < 19; ++i) net[a].heartbeat(net.now);
  // Heartbeat output is discarded so that only the reply to the IWANT is counted.
  net[a].take_outgoing();
  net[a].handle_rpc(b, iwant, net.now);
  auto served = net[a].take_outgoing();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].second.messages.size(), 1u);
  net[a].heartbeat(net.now);
  net[a].take_outgoing();
  net[a].handle_rpc(b, iwant, net.now);
  // Other RPCs to b may still be queued, but none of them may carry the message.
  for (auto& [peer, rpc] : net[a].take_outgoing()) EXPECT_TRUE(rpc.messages.empty());
}

// Under a flood the caches stay within their bounds: the seen cache forgets its oldest ids first,
// and the message cache takes no message beyond its bytes (that message still travels, only
// IWANT can't be served for it) until a heartbeat frees its oldest window.
TEST(GossipRouter, SeenAndMessageCachesStayWithinTheirBounds) {
  // Room for 3 seen ids and 2,500 cached bytes over 2 windows: two 1,000-byte messages plus their
  // overhead fit the byte budget, and a third would pass it.
  GossipsubConfig config = node_config();
  config.max_seen_messages = 3;
  config.max_message_cache_bytes = 2'500;
  config.history_length = 2;
  Network net(config);
  const PeerId a = net.add_node(), b = net.add_node();
  net[a].subscribe("Validators");
  net[b].subscribe("Validators");
  net.connect(a, b);
  net.pump();
  std::vector<std::string> payloads;
  for (char tag : {'1', '2', '3', '4'}) payloads.push_back(std::string(1'000, tag));
  for (const auto& payload : payloads) {
    ASSERT_TRUE(net[a].publish("Validators", bytes(payload), net.now).ok());
  }
  net.pump();
  EXPECT_EQ(net.received(b).size(), 4u);
  // With room for 3 ids, the fourth message pushes out the first, the oldest.
  EXPECT_FALSE(net[b].seen(bytes(payloads[0]), net.now));
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(net[b].seen(bytes(payloads[i]), net.now)) << i;

  // Sends b an IWANT as if from a and counts the messages b queues in reply, which is 1 only if
  // b's cache still holds that payload.
  const auto served_for = [&](const std::string& payload) {
    GossipRpc iwant;
    iwant.control.iwant.push_back({{bytes(payload)}});
    net[b].handle_rpc(a, iwant, net.now);
    std::size_t messages = 0;
    for (auto& [peer, rpc] : net[b].take_outgoing()) messages += rpc.messages.size();
    return messages;
  };
  EXPECT_EQ(served_for(payloads[0]), 1u);
  EXPECT_EQ(served_for(payloads[1]), 1u);
  EXPECT_EQ(served_for(payloads[2]), 0u);  // the cache was full
  // With history_length 2, two heartbeats move the window holding payloads 0 and 1 out of the
  // cache and free its bytes.
  for (int i = 0; i < 2; ++i) net[b].heartbeat(net.now);
  net[b].take_outgoing();
  EXPECT_EQ(served_for(payloads[0]), 0u);
  // A new 1,000-byte message arriving from a now fits into the freed budget.
  GossipRpc carrying;
  carrying.messages.push_back(signed_message(net.key(a), std::string(1'000, '5')));
  net[b].handle_rpc(a, carrying, net.now);
  net[b].take_outgoing();
  EXPECT_EQ(served_for(std::string(1'000, '5')), 1u);  // room again after the heartbeats
}

// Only b subscribes to "news"; with flood publishing off, a sends through a fanout set that holds
// b, and a heartbeat 31 s later, past the 30 s fanout lifetime, empties that set.
TEST(GossipRouter, FanoutIsUsedWithoutFloodPublishingAndExpires) {
  GossipsubConfig config = node_config();
  config.flood_publish = false;
  Network net(config);
  const PeerId a = net.add_node(), b = net.add_node();
  net[b].subscribe("news");
  net.connect(a, b);
  net.pump();
  ASSERT_TRUE(net[a].publish("news", bytes("n1"), net.now).ok());
  EXPECT_TRUE(net[a].fanout_peers("news").count(b));
  net.pump();
  EXPECT_EQ(net.received(b).size(), 1u);
  net.now += 31s;
  net[a].heartbeat(net.now);
  EXPECT_TRUE(net[a].fanout_peers("news").empty());
}

// b is explicit at a, and the test expects at least one PRUNE from a to b; because the connection
// uses version 1.0, none of these PRUNEs may carry a backoff.
TEST(GossipRouter, VersionOnePeersGetPrunesWithoutBackoff) {
  Network net;
  const PeerId a = net.add_node(), b = net.add_node();
  net[a].subscribe("Validators");
  net[b].subscribe("Validators");
  net[a].add_explicit_peer(b);
  net.connect(a, b, GossipProtocol::v1_0);
  net.pump();
  bool pruned = false;
  for (const auto& rpc : net.sent(a, b)) {
    for (const auto& prune : rpc.control.prune) {
      pruned = true;
      EXPECT_FALSE(prune.backoff_seconds.has_value());
    }
  }
  EXPECT_TRUE(pruned);
}

// Five 30,000-byte messages, one 70,000-byte message, ten IHAVE ids of 20,000 bytes each and a
// GRAFT: no 65,536-byte frame can hold all of them, so the RPC must be spread over several frames.
TEST(GossipFrames, SplitKeepsEveryFrameWithinTheLimit) {
  const Keypair author = Keypair::generate();
  GossipRpc rpc;
  rpc.subscriptions.push_back({true, "Validators"});
  for (int i = 0; i < 5; ++i) {
    rpc.messages.push_back(signed_message(author, std::string(30'000, static_cast<char>('a' + i))));
  }
  rpc.messages.push_back(signed_message(author, std::string(70'000, 'x')));  // never fits
  GossipIHave ihave{"Validators", {}};
  for (int i = 0; i < 10; ++i) ihave.message_ids.push_back(Bytes(20'000, static_cast<uint8_t>(i)));
  rpc.control.ihave.push_back(ihave);
  rpc.control.graft.push_back({"Validators"});
  // A count of 5 means the 70,000-byte message appears in no frame instead of being sent
  // oversized, while the GRAFT must appear in at least one frame.
  const auto frames = split_gossip_rpc(rpc, 65'536);
  std::size_t messages = 0;
  bool graft_kept = false;
  for (const auto& frame : frames) {
    EXPECT_LE(encode_gossip_rpc(frame).size(), 65'536u);
    messages += frame.messages.size();
    graft_kept = graft_kept || !frame.control.graft.empty();
  }
  EXPECT_EQ(messages, 5u);
  EXPECT_TRUE(graft_kept);
}

}  // namespace
}  // namespace qv::p2p

namespace qv::p2p {
namespace {

// Seed 7 makes the 20,000 damaged inputs the same on every run; the test passes if no decoded
// input crashes or throws in the router, and a heartbeat still runs afterwards.
TEST(GossipRouter, RandomRpcBytesNeverStopTheRouter) {
  std::mt19937 random(7);
  GossipRouter router(Keypair::generate(), node_config());
  const PeerId peer = PeerId::from_public_key(Keypair::generate().public_key());
  router.add_peer(peer, GossipProtocol::v1_2, false);
  router.subscribe("Validators");
  // Start from a valid RPC and damage it, so that the decoder gets deep into the fields.
  GossipRpc valid;
  valid.subscriptions.push_back({true, "Validators"});
  valid.messages.push_back(signed_message(Keypair::generate(), "payload"));
  valid.control.ihave.push_back({"Validators", {bytes("x")}});
  valid.control.prune.push_back({"Validators", 5});
  const Bytes base = encode_gossip_rpc(valid);
  for (int round = 0; round < 20'000; ++round) {
    Bytes input = base;
    // One to four random bytes are overwritten; in about one round of three the input is also cut
    // to a random shorter length.
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int c = 0; c < changes; ++c) {
      input[random() % input.size()] = static_cast<std::uint8_t>(random());
    }
    if (random() % 3 == 0) input.resize(random() % input.size());
    // Only inputs the decoder accepts reach the router; the rest are skipped.
    if (auto rpc = decode_gossip_rpc(input))
      router.handle_rpc(peer, std::move(*rpc), GossipClock::now());
  }
  router.heartbeat(GossipClock::now());
  (void)router.take_outgoing();
  SUCCEED();
}

}  // namespace
}  // namespace qv::p2p
