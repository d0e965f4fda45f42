// Two of our hosts over loopback TCP: Noise, yamux, ping and request/response end to end, and
// the failures the node sees as events.
#include "p2p/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "host_fixture.h"

namespace qv::p2p {
namespace {

using testing::address_of;
using testing::loopback_config;
using testing::NetworkThread;
using testing::wait_for;

// Two hosts, each with a fresh key, driven by one background network thread and listening on
// loopback at a port the OS chooses.
struct TwoHosts : ::testing::Test {
  NetworkThread network;
  std::unique_ptr<Host> a =
      Host::create(network.executor(), Keypair::generate(), loopback_config()).value();
  std::unique_ptr<Host> b =
      Host::create(network.executor(), Keypair::generate(), loopback_config()).value();
};

// a dials b and both see the connection, a as the outbound side; a ping then yields a round trip,
// and the response is matched to the id send_request returned.
TEST_F(TwoHosts, ConnectPingAndExchangeARequest) {
  a->dial(address_of(*b));
  auto established = wait_for<ConnectionEstablished>(*a);
  ASSERT_TRUE(established.has_value());
  EXPECT_EQ(established->peer, b->local_peer_id());
  EXPECT_TRUE(established->outbound);
  auto inbound = wait_for<ConnectionEstablished>(*b);
  ASSERT_TRUE(inbound.has_value());
  EXPECT_EQ(inbound->peer, a->local_peer_id());
  auto ping = wait_for<PingResult>(*a);
  ASSERT_TRUE(ping.has_value());
  EXPECT_TRUE(ping->round_trip.has_value()) << ping->error;

  RequestId id = a->send_request(b->local_peer_id(), Bytes{'h', 'e', 'l', 'l', 'o'});
  auto request = wait_for<InboundRequest>(*b);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->data, (Bytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(request->peer, a->local_peer_id());
  // 5 × 1024 × 1024 = 5,242,880 bytes, far above the 65,535-byte Noise message limit, so the
  // answer must be split and put back together byte for byte.
  Bytes answer(5 * 1024 * 1024, 0x5a);
  b->send_response(request->request, answer);
  auto response = wait_for<ResponseReceived>(*a);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->request, id);
  EXPECT_EQ(response->data, answer);
}

// Only c uses a 300 ms request timeout; b never answers, so c's request ends in an OutboundFailure
// with timed_out set for that id.
TEST_F(TwoHosts, AnUnansweredRequestTimesOut) {
  HostConfig quick = loopback_config();
  quick.request_response.request_timeout = std::chrono::milliseconds(300);
  auto c = Host::create(network.executor(), Keypair::generate(), quick).value();
  c->dial(address_of(*b));
  ASSERT_TRUE(wait_for<ConnectionEstablished>(*c).has_value());
  RequestId id = c->send_request(b->local_peer_id(), Bytes{1});
  auto failure = wait_for<OutboundFailure>(*c);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->request, id);
  EXPECT_TRUE(failure->timed_out) << failure->error;
}

TEST_F(TwoHosts, AnOversizeRequestIsNotDelivered) {
  a->dial(address_of(*b));
  ASSERT_TRUE(wait_for<ConnectionEstablished>(*a).has_value());
  // 1,048,577 bytes is 1 MiB plus one byte; b refuses the stream with InboundFailure, and a sees
  // its request fail as well.
  a->send_request(b->local_peer_id(), Bytes(1'048'577, 1));
  auto failure = wait_for<InboundFailure>(*b);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->error, "stream exceeds the size limit");
  EXPECT_TRUE(wait_for<OutboundFailure>(*a).has_value());
}

TEST_F(TwoHosts, DialFailuresNameThePeer) {
  // A port nobody listens on: take one from a listener and close it.
  Multiaddr closed;
  {
    // The probe host is destroyed at the closing brace, closing its listener, while the address
    // still carries the probe's peer id.
    auto probe = Host::create(network.executor(), Keypair::generate(), loopback_config()).value();
    closed = address_of(*probe);
  }
  // Gives the network thread time to close the probe's socket before a dials the port.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  a->dial(closed);
  auto refused = wait_for<DialFailure>(*a);
  ASSERT_TRUE(refused.has_value());
  ASSERT_TRUE(refused->peer.has_value());
  EXPECT_EQ(*refused->peer, *closed.peer_id());

  // The second dial reaches b's real address but names a random peer id; the identity b proves
  // does not match, and the failure reports the peer id that was expected.
  PeerId someone_else = PeerId::from_public_key(Keypair::generate().public_key());
  Multiaddr wrong =
      b->listen_addresses().front().with(MultiaddrProtocol::p2p, someone_else.to_text());
  a->dial(wrong);
  auto mismatch = wait_for<DialFailure>(*a);
  ASSERT_TRUE(mismatch.has_value());
  ASSERT_TRUE(mismatch->peer.has_value());
  EXPECT_EQ(*mismatch->peer, someone_else);
  EXPECT_NE(mismatch->error.find("does not match"), std::string::npos) << mismatch->error;
}

TEST_F(TwoHosts, DisconnectRaisesConnectionClosedOnBothSides) {
  a->dial(address_of(*b));
  ASSERT_TRUE(wait_for<ConnectionEstablished>(*a).has_value());
  ASSERT_TRUE(wait_for<ConnectionEstablished>(*b).has_value());
  a->disconnect(b->local_peer_id());
  auto closed_a = wait_for<ConnectionClosed>(*a);
  ASSERT_TRUE(closed_a.has_value());
  EXPECT_EQ(closed_a->peer, b->local_peer_id());
  // Zero shows that a had no other connection to b.
  EXPECT_EQ(closed_a->remaining_connections, 0u);
  auto closed_b = wait_for<ConnectionClosed>(*b);
  ASSERT_TRUE(closed_b.has_value());
  EXPECT_EQ(closed_b->peer, a->local_peer_id());
}

}  // namespace
}  // namespace qv::p2p

namespace qv::p2p {
namespace {

using testing::address_of;
using testing::loopback_config;
using testing::NetworkThread;

struct BehaviourListCase {
  const char* name;
  std::vector<HostBehaviour> behaviours;
  const char* error;  // empty when the list is accepted
};

class HostBehaviourLists : public ::testing::TestWithParam<BehaviourListCase> {};

// A list is accepted only with request/response and ping, each listed once, and gossipsub
// optional; for an accepted list, the gossipsub accessor is non-null exactly when gossipsub is
// listed once.
TEST_P(HostBehaviourLists, AreAcceptedOnlyWithRequestResponseAndPingOnceEach) {
  const auto& c = GetParam();
  NetworkThread network;
  HostConfig config = loopback_config();
  config.behaviours = c.behaviours;
  auto host = Host::create(network.executor(), Keypair::generate(), config);
  // c.error is never null in the cases below, so an empty string marks a list that must be
  // accepted.
  if (std::string(c.error).empty()) {
    ASSERT_TRUE(host.ok()) << host.error();
    EXPECT_EQ((*host)->gossipsub() != nullptr,
              std::count(c.behaviours.begin(), c.behaviours.end(), HostBehaviour::gossipsub) == 1);
  } else {
    ASSERT_FALSE(host.ok());
    EXPECT_EQ(host.error(), c.error);
  }
}

using B = HostBehaviour;
// The empty list reports the missing request/response behaviour rather than ping, so that check
// runs first; a repeated behaviour gives the same error whichever one it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostBehaviourLists,
    ::testing::Values(
        BehaviourListCase{"TheDefault", {B::request_response, B::ping}, ""},
        BehaviourListCase{"TheNodesOrder", {B::gossipsub, B::request_response, B::ping}, ""},
        BehaviourListCase{"PingFirst", {B::ping, B::gossipsub, B::request_response}, ""},
        BehaviourListCase{"NoRequestResponse",
                          {B::gossipsub, B::ping},
                          "a host needs the request/response behaviour"},
        BehaviourListCase{"NoPing", {B::request_response}, "a host needs the ping behaviour"},
        BehaviourListCase{"Empty", {}, "a host needs the request/response behaviour"},
        BehaviourListCase{"GossipsubTwice",
                          {B::gossipsub, B::request_response, B::gossipsub, B::ping},
                          "a host behaviour is listed twice"},
        BehaviourListCase{"PingTwice",
                          {B::request_response, B::ping, B::ping},
                          "a host behaviour is listed twice"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ListenCase {
  const char* name;
  const char* address;
  bool bound;
};

class HostListen : public ::testing::TestWithParam<ListenCase> {};

// Starts with no listen address; a successful listen adds the bound address, with the port the OS
// chose in place of 0, and a refused one returns a non-empty error and adds nothing.
TEST_P(HostListen, AfterCreationAddsTheBoundAddressOrLeavesTheListAlone) {
  const auto& c = GetParam();
  NetworkThread network;
  HostConfig config = loopback_config();
  config.listen_addresses.clear();
  auto host = Host::create(network.executor(), Keypair::generate(), config).value();
  EXPECT_TRUE(host->listen_addresses().empty());
  auto bound = host->listen(Multiaddr::parse(c.address).value());
  ASSERT_EQ(bound.ok(), c.bound);
  if (!c.bound) {
    EXPECT_FALSE(bound.error().empty());
    EXPECT_TRUE(host->listen_addresses().empty());
    return;
  }
  ASSERT_EQ(host->listen_addresses().size(), 1u);
  EXPECT_EQ(host->listen_addresses().front(), *bound);
  EXPECT_NE(bound->components().at(1).value, "0");
  // The address is live: another host reaches it.
  auto other = Host::create(network.executor(), Keypair::generate(), loopback_config()).value();
  other->dial(address_of(*host));
  EXPECT_TRUE(testing::wait_for<ConnectionEstablished>(*other).has_value());
}

// listen refuses the dns4 form even for localhost, while the literal loopback address binds.
INSTANTIATE_TEST_SUITE_P(Cases, HostListen,
                         ::testing::Values(ListenCase{"Ip4Loopback", "/ip4/127.0.0.1/tcp/0", true},
                                           ListenCase{"HostNameIsRefused", "/dns4/localhost/tcp/0",
                                                      false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each listen call appends one address; two /tcp/0 listeners get different ports, so the two
// addresses differ.
TEST(HostListen, EachCallAddsOneAddress) {
  NetworkThread network;
  auto host = Host::create(network.executor(), Keypair::generate(), loopback_config()).value();
  ASSERT_EQ(host->listen_addresses().size(), 1u);
  ASSERT_TRUE(host->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()).ok());
  ASSERT_EQ(host->listen_addresses().size(), 2u);
  EXPECT_NE(host->listen_addresses()[0], host->listen_addresses()[1]);
}

// Which of the host's sources an event comes from.
std::string source_of(const SwarmEvent& event) {
  // Sorts each event type by the behaviour that produces it; anything else, such as connection and
  // listen-address events, counts as swarm.
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, GossipMessageReceived> ||
                      std::is_same_v<T, GossipSubscription>) {
          return "gossipsub";
        } else if constexpr (std::is_same_v<T, InboundRequest> ||
                             std::is_same_v<T, ResponseReceived> ||
                             std::is_same_v<T, OutboundFailure> ||
                             std::is_same_v<T, InboundFailure> || std::is_same_v<T, ResponseSent>) {
          return "request_response";
        } else if constexpr (std::is_same_v<T, PingResult>) {
          return "ping";
        } else {
          return "swarm";
        }
      },
      event);
}

const char* name_of(HostBehaviour behaviour) {
  switch (behaviour) {
    case HostBehaviour::gossipsub:
      return "gossipsub";
    case HostBehaviour::request_response:
      return "request_response";
    case HostBehaviour::ping:
      return "ping";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

struct PollOrderCase {
  const char* name;
  std::vector<HostBehaviour> behaviours;
};

class HostPollOrder : public ::testing::TestWithParam<PollOrderCase> {};

// Events of all three behaviours wait at once; they come out swarm first, then by behaviour in
// the configured order.
TEST_P(HostPollOrder, WaitingEventsComeOutInTheBehavioursOrder) {
  // Only a's behaviour order changes between cases; b always runs all three, so it subscribes to a
  // and can send a request.
  const auto& c = GetParam();
  NetworkThread network;
  HostConfig config = loopback_config();
  config.behaviours = c.behaviours;
  config.gossipsub.message_id = [](const GossipWireMessage& message) { return message.data; };
  config.gossip_topics = {"Validators"};
  auto a = Host::create(network.executor(), Keypair::generate(), config).value();
  HostConfig other = loopback_config();
  other.behaviours = {B::gossipsub, B::request_response, B::ping};
  other.gossipsub = config.gossipsub;
  other.gossip_topics = {"Validators"};
  auto b = Host::create(network.executor(), Keypair::generate(), other).value();

  b->dial(address_of(*a));
  ASSERT_TRUE(testing::wait_for<ConnectionEstablished>(*b).has_value());
  // Sent after the connection is up, so a ends up holding one waiting event from each of its three
  // behaviours.
  b->send_request(a->local_peer_id(), Bytes{1, 2, 3});
  // NewListenAddress, ConnectionEstablished, b's subscription, b's request, a's own ping.
  const std::size_t expected = 5;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Waits for five queued events, then 100 ms more; any count other than five fails before the
  // order is checked.
  while (a->pending_events() < expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // nothing further should come
  ASSERT_EQ(a->pending_events(), expected);

  std::vector<std::string> sources;
  while (auto event = a->try_next_event()) sources.push_back(source_of(*event));
  // Two swarm events first, then one entry per behaviour in a's configured order, e.g. ping,
  // gossipsub, request_response in the third case.
  std::vector<std::string> wanted = {"swarm", "swarm"};
  for (auto behaviour : c.behaviours) wanted.push_back(name_of(behaviour));
  EXPECT_EQ(sources, wanted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostPollOrder,
    ::testing::Values(
        PollOrderCase{"GossipsubRequestResponsePing", {B::gossipsub, B::request_response, B::ping}},
        PollOrderCase{"RequestResponsePingGossipsub", {B::request_response, B::ping, B::gossipsub}},
        PollOrderCase{"PingGossipsubRequestResponse",
                      {B::ping, B::gossipsub, B::request_response}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::p2p

namespace qv::p2p {
namespace {

// Gossip messages wait for the node within a byte budget: while nobody takes events, messages
// beyond it are dropped (later ones that fit still wait), and taking events makes room again.
TEST(HostGossipQueue, MessagesBeyondTheQueuedBytesAreDroppedUntilTheNodeTakesSome) {
  testing::NetworkThread network;
  const auto make = [&](std::size_t budget) {
    HostConfig config = testing::loopback_config();
    config.behaviours = {HostBehaviour::gossipsub, HostBehaviour::request_response,
                         HostBehaviour::ping};
    config.gossip_topics = {"Validators"};
    config.gossipsub.message_id = [](const GossipWireMessage& message) { return message.data; };
    config.max_queued_gossip_bytes = budget;
    return Host::create(network.executor(), Keypair::generate(), std::move(config)).value();
  };
  auto sender = make(1 << 20);
  // Traced by payload bytes, the receiver's budget of 3,005 holds payloads 1, 2 and 3 (3,000
  // bytes); 4 and 5 would pass it and are dropped, and "mark" adds 4 bytes to reach 3,004, which
  // still fits.
  auto receiver = make(3'005);
  sender->dial(testing::address_of(*receiver));
  // Waiting for each side's subscription means the sender knows the receiver subscribes before
  // anything is published.
  ASSERT_TRUE(testing::wait_for<GossipSubscription>(*receiver));
  ASSERT_TRUE(testing::wait_for<GossipSubscription>(*sender));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Drains setup events so that the queue and its byte count start empty before the count in
  // before is taken.
  while (receiver->try_next_event()) {
  }

  // Posts the publish to the sender's swarm executor and blocks the test thread on a promise until
  // the result is known; done and text are captured by reference, which works because the lambda
  // returns only after the posted task has run.
  const auto publish = [&](std::string text) {
    std::promise<bool> done;
    boost::asio::post(sender->swarm()->executor(), [&] {
      done.set_value(
          sender->gossipsub()->publish("Validators", Bytes(text.begin(), text.end())).ok());
    });
    return done.get_future().get();
  };
  // Collects the payloads of GossipMessageReceived events and skips other events, until `until`
  // payloads are gathered or 10 s pass.
  const auto received = [&](std::size_t until) {
    std::vector<std::string> payloads;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (payloads.size() < until && std::chrono::steady_clock::now() < deadline) {
      auto event = receiver->try_next_event();
      if (!event) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      if (auto* message = std::get_if<GossipMessageReceived>(&*event)) {
        payloads.emplace_back(message->data.begin(), message->data.end());
      }
    }
    return payloads;
  };

  const std::size_t before = receiver->pending_events();
  for (char tag : {'1', '2', '3', '4', '5'}) ASSERT_TRUE(publish(std::string(1'000, tag)));
  ASSERT_TRUE(publish("mark"));
  // Everything arrives in order on one stream: the mark is the last to be queued.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits until four more events are queued before reading any; reading earlier would free budget
  // and let 4 or 5 in.
  while (receiver->pending_events() < before + 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const std::vector<std::string> first = received(4);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0][0], '1');
  EXPECT_EQ(first[2][0], '3');
  EXPECT_EQ(first[3], "mark");

  // Reading the first four emptied the budget, so a sixth 1,000-byte message is queued and
  // delivered.
  ASSERT_TRUE(publish(std::string(1'000, '6')));
  const std::vector<std::string> later = received(1);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0][0], '6');
}

}  // namespace
}  // namespace qv::p2p
