// The node's swarm: a fresh identity per call, listening and subscribed at once; two node swarms
// exchange gossip and a handshake request on loopback; and the handshake envelope reaches a
// js-libp2p handler as its exact bytes, whose answer reads back as a Handshake.
#include "node/swarm_setup.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "../p2p/js_process.h"
#include "wire/envelopes.h"

namespace qv::node {
namespace {

using namespace std::chrono_literals;

class Runtime {
 public:
  // The work guard keeps `run()` from returning while the queue is empty, so both threads stay
  // alive for the whole test and coroutines spawned later still find a thread to run on.
  Runtime() : work_(context_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~Runtime() {
    // The guard is released before `stop()` and the threads are joined before the members are
    // destroyed, so no handler runs on an `io_context` that is being torn down.
    work_.reset();
    context_.stop();
    for (auto& thread : threads_) thread.join();
  }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }

 private:
  boost::asio::io_context context_;
  // Declared after `context_` so that the constructor's initializer builds it from an already
  // constructed context; swapping the two fields would pass an unconstructed executor.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Takes events until one matching `pick` arrives; nothing after `limit`.
template <typename T, typename Pick>
std::optional<T> wait_for(NodeSwarm& swarm, Pick pick, std::chrono::milliseconds limit = 15s) {
  // Events that do not match are consumed and dropped, so a later `wait_for` on the same swarm
  // never sees them. The loop sleeps 2 ms only when the queue is empty, so a burst of events is
  // drained without delay.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto event = swarm.try_next_event()) {
      if (auto found = pick(*event)) return found;
      continue;
    }
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

std::optional<p2p::ConnectionEstablished> established(NodeSwarmEvent& event) {
  if (auto* value = std::get_if<p2p::ConnectionEstablished>(&event)) return *value;
  return std::nullopt;
}

// The gossip message is nested three variants deep: swarm event, then behaviour event, then
// gossipsub event. Any other alternative at any level yields nullopt.
std::optional<p2p::GossipMessageReceived> gossip_message(NodeSwarmEvent& event) {
  if (auto* behaviour = std::get_if<NodeBehaviourEvent>(&event)) {
    if (auto* gossip = std::get_if<GossipsubEvent>(behaviour)) {
      if (auto* message = std::get_if<p2p::GossipMessageReceived>(gossip)) return *message;
    }
  }
  return std::nullopt;
}

std::optional<p2p::GossipSubscription> subscription(NodeSwarmEvent& event) {
  if (auto* behaviour = std::get_if<NodeBehaviourEvent>(&event)) {
    if (auto* gossip = std::get_if<GossipsubEvent>(behaviour)) {
      if (auto* value = std::get_if<p2p::GossipSubscription>(gossip)) return *value;
    }
  }
  return std::nullopt;
}

// The same unwrapping as `gossip_message`, generic over the request-response alternative, so one
// helper serves both `InboundRequest` and `ResponseReceived`.
template <typename T>
std::optional<T> request_event(NodeSwarmEvent& event) {
  if (auto* behaviour = std::get_if<NodeBehaviourEvent>(&event)) {
    if (auto* requests = std::get_if<RequestResponseEvent>(behaviour)) {
      if (auto* value = std::get_if<T>(requests)) return *value;
    }
  }
  return std::nullopt;
}

p2p::Multiaddr loopback_address(const NodeSwarm& swarm) {
  const auto port = swarm.listen_addresses().front().components().at(1).value;
  return p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + port + "/p2p/" +
                               swarm.local_peer_id().to_text())
      .value();
}

// Wraps `publish` in a coroutine so that it can be spawned on the runtime's executor and awaited
// through a future from the test thread.
boost::asio::awaitable<std::optional<Result<p2p::Bytes>>> publish_task(NodeSwarm& swarm,
                                                                       p2p::Bytes data) {
  co_return co_await swarm.publish(std::move(data));
}

Result<p2p::Bytes> publish(Runtime& runtime, NodeSwarm& swarm, std::string_view text) {
  // `.get()` blocks the test thread, and the spawned coroutine runs on the runtime's own threads,
  // so waiting here does not stall it.
  auto outcome = boost::asio::co_spawn(runtime.executor(),
                                       publish_task(swarm, p2p::Bytes(text.begin(), text.end())),
                                       boost::asio::use_future)
                     .get();
  return std::move(*outcome);
}

TEST(CreateSwarm, EveryCallHasAFreshIdentityAndListensOnAllInterfaces) {
  Runtime runtime;
  auto first = create_swarm(runtime.executor());
  auto second = create_swarm(runtime.executor());
  ASSERT_TRUE(first.ok() && second.ok());
  // `create_swarm` returns the swarm and its peer id as a pair. Two calls must give two different
  // ids, and the returned id must equal the swarm's own.
  EXPECT_NE(first->second, second->second);
  EXPECT_EQ(first->first->local_peer_id(), first->second);
  const auto address = first->first->listen_addresses().front().to_string();
  // `rfind` with position 0 is a prefix test. The next check confirms that a real port replaced
  // the 0 that was asked for.
  EXPECT_EQ(address.rfind("/ip4/0.0.0.0/tcp/", 0), 0u) << address;
  EXPECT_NE(address, "/ip4/0.0.0.0/tcp/0");
}

TEST(CreateSwarm, TwoNodesExchangeGossipAndTheHandshakeRequest) {
  Runtime runtime;
  auto [a, a_id] = std::move(create_swarm(runtime.executor()).value());
  auto [b, b_id] = std::move(create_swarm(runtime.executor()).value());
  a->dial(loopback_address(*b));
  ASSERT_TRUE(wait_for<p2p::ConnectionEstablished>(*a, established).has_value());
  // Publishing is held back until both sides have seen the other's subscription; otherwise a has
  // no subscribed peer to send the message to.
  ASSERT_TRUE(wait_for<p2p::GossipSubscription>(*a, subscription).has_value());
  ASSERT_TRUE(wait_for<p2p::GossipSubscription>(*b, subscription).has_value());

  ASSERT_TRUE(publish(runtime, *a, R"({"ValidatorReq":{"peerid":"x"}})").ok());
  auto message = wait_for<p2p::GossipMessageReceived>(*b, gossip_message);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->author, a_id);
  // The message id equals the payload, so when b publishes the same bytes it already received, the
  // result is the "Duplicate" error checked below.
  EXPECT_EQ(message->message_id, message->data);
  auto duplicate = publish(runtime, *b, R"({"ValidatorReq":{"peerid":"x"}})");
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error(), "Duplicate");

  a->send_request(b_id, wire::handshake_request());
  auto request = wait_for<p2p::InboundRequest>(*b, request_event<p2p::InboundRequest>);
  ASSERT_TRUE(request.has_value());
  auto text = wire::read_request_envelope_cbor(request->data);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, R"({"Handshake":"handshake"})");
  // The envelope of this handshake request is exactly 32 bytes, and the test pins that size.
  EXPECT_EQ(request->data.size(), 32u);
}

TEST(CreateSwarm, HandshakeEnvelopeReachesAJsHandlerAsItsExactBytes) {
  if (!p2p::testing::js_peers_available()) GTEST_SKIP() << "js-libp2p peers are not installed";
  Runtime runtime;
  auto [ours, ours_id] = std::move(create_swarm(runtime.executor()).value());
  p2p::testing::JsProcess js;
  ASSERT_TRUE(js.start("gossip_peer.mjs", {"--security=noise"}));
  ours->dial(p2p::Multiaddr::parse(js.address()).value());
  ASSERT_TRUE(wait_for<p2p::ConnectionEstablished>(*ours, established).has_value());
  const auto js_id = p2p::PeerId::from_text(js.peer_id()).value();
  ours->send_request(js_id, wire::handshake_request());
  auto answer = wait_for<p2p::ResponseReceived>(*ours, request_event<p2p::ResponseReceived>);
  ASSERT_TRUE(answer.has_value());
  auto requests = js.call({{"op", "requests"}});
  // The JS peer reports each request it handled as hex of the raw bytes. Exactly one must have
  // arrived, byte for byte equal to the expected envelope.
  ASSERT_EQ(requests["requests"].size(), 1u);
  EXPECT_EQ(requests["requests"][0].get<std::string>(),
            "a163726571781"
            "97b2248616e647368616b65223a2268616e647368616b65227d");
  auto text = wire::read_response_envelope_cbor(answer->data);
  ASSERT_TRUE(text.ok()) << text.error();
  auto handshake = wire::read_handshake_json(*text);
  ASSERT_TRUE(handshake.ok()) << handshake.error();
  // The JS handler's reply decodes through both layers, the CBOR envelope and then the JSON, into
  // a Handshake that says it is not the first node and is alone.
  EXPECT_EQ(handshake->first_node, wire::FirstNode::No);
  EXPECT_TRUE(handshake->is_alone);
}

}  // namespace
}  // namespace qv::node

namespace qv::node {
namespace {

std::optional<p2p::DialFailure> dial_failure(NodeSwarmEvent& event) {
  if (auto* value = std::get_if<p2p::DialFailure>(&event)) return *value;
  return std::nullopt;
}

TEST(CreateSwarm, HostNameWithATcpPortButNoWebSocketIsRefusedByBothTransports) {
  Runtime runtime;
  auto [swarm, id] = std::move(create_swarm(runtime.executor()).value());
  // A DNS host with a TCP port but no WebSocket component. The test only requires that the dial
  // ends in a failure event carrying a non-empty message.
  swarm->dial(p2p::Multiaddr::parse("/dns4/localhost/tcp/4001").value());
  auto failure = wait_for<p2p::DialFailure>(*swarm, dial_failure);
  ASSERT_TRUE(failure.has_value());
  EXPECT_FALSE(failure->error.empty());
}

TEST(CreateSwarm, DialsAJsPeerOverWebSocketWithTls) {
  if (!p2p::testing::js_peers_available()) GTEST_SKIP() << "js-libp2p peers are not installed";
  Runtime runtime;
  auto [ours, ours_id] = std::move(create_swarm(runtime.executor()).value());
  p2p::testing::JsProcess js;
  ASSERT_TRUE(js.start("gossip_peer.mjs", {"--transport=ws"}));
  ours->dial(p2p::Multiaddr::parse(js.address()).value());
  ASSERT_TRUE(wait_for<p2p::ConnectionEstablished>(*ours, established).has_value());
  auto connections = js.call({{"op", "connections"}});
  ASSERT_EQ(connections["connections"].size(), 1u);
  // The JS side reports which security protocol the WebSocket connection negotiated. The next call
  // has it wait until it sees our gossip subscription.
  EXPECT_EQ(connections["connections"][0]["encryption"], "/tls/1.0.0");
  auto subscribed = js.call({{"op", "wait_subscriber"}, {"peer", ours_id.to_text()}});
  ASSERT_TRUE(subscribed["ok"].get<bool>()) << subscribed.dump();
}

}  // namespace
}  // namespace qv::node

namespace qv::node {
namespace {

// Which part of the composition an event comes from.
std::string source_of(const NodeSwarmEvent& event) {
  if (const auto* behaviour = std::get_if<NodeBehaviourEvent>(&event)) {
    static const char* names[] = {"gossipsub", "request_response", "ping"};
    // Indexed by the variant's alternative index, so this array's order must match the order of
    // `NodeBehaviourEvent`'s alternatives. Every non-behaviour event counts as "swarm".
    return names[behaviour->index()];
  }
  return "swarm";
}

TEST(CreateSwarm, WaitingEventsComeOutAsGossipsubThenRequestResponseThenPing) {
  Runtime runtime;
  auto [a, a_id] = std::move(create_swarm(runtime.executor()).value());
  auto [b, b_id] = std::move(create_swarm(runtime.executor()).value());
  b->dial(loopback_address(*a));
  ASSERT_TRUE(wait_for<p2p::ConnectionEstablished>(*b, established).has_value());
  b->send_request(a_id, wire::handshake_request());
  // On a: NewListenAddress, ConnectionEstablished, b's subscription, b's request, a's own ping.
  const std::size_t expected = 5;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  // `pending_events` counts queued events without consuming them, so the queue is still intact for
  // the ordered drain below.
  while (a->pending_events() < expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  // The extra wait lets any unexpected sixth event arrive, so the equality check also proves that
  // nothing beyond the five came.
  std::this_thread::sleep_for(100ms);  // nothing further should come
  ASSERT_EQ(a->pending_events(), expected);
  std::vector<std::string> sources;
  while (auto event = a->try_next_event()) sources.push_back(source_of(*event));
  EXPECT_EQ(sources,
            (std::vector<std::string>{"swarm", "swarm", "gossipsub", "request_response", "ping"}));
}

TEST(CreateSwarm, AnExplicitPeerThatIsNotConnectedIsNotDialled) {
  Runtime runtime;
  auto [swarm, id] = std::move(create_swarm(runtime.executor()).value());
  // The NewListenAddress event is drained first, so the queue is empty before the explicit peer is
  // added, and any later event would show up in the count.
  ASSERT_TRUE(swarm->try_next_event().has_value());  // NewListenAddress
  const auto stranger = p2p::PeerId::from_public_key(p2p::Keypair::generate().public_key());
  swarm->add_explicit_peer(stranger);
  // A dial failure would reach the event loop, which drops relays on it; nothing may come.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(swarm->pending_events(), 0u);
}

}  // namespace
}  // namespace qv::node
