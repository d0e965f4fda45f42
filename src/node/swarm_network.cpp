// The swarm adapter; see swarm_network.h.
#include "node/swarm_network.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <thread>

#include "wire/envelopes.h"

namespace qv::node {
namespace {

// Futures need a result type with a default value; the optional gives it one.
boost::asio::awaitable<std::optional<Result<p2p::Bytes>>> publish_task(NodeSwarm& swarm,
                                                                       p2p::Bytes data) {
  co_return co_await swarm.publish(std::move(data));
}

boost::asio::awaitable<std::optional<NodeSwarmEvent>> next_event_task(NodeSwarm& swarm) {
  co_return co_await swarm.next_event();
}

}  // namespace

Result<chain::PeerId> to_chain_peer_id(const p2p::PeerId& peer) {
  return chain::PeerId::from_bytes(peer.bytes());
}

Result<p2p::PeerId> to_p2p_peer_id(const chain::PeerId& peer) {
  return p2p::PeerId::from_bytes(peer.bytes());
}

Status SwarmNetwork::publish(std::string_view topic, std::string payload) {
  if (topic != kGossipTopic) return Error{"the node is not subscribed to " + std::string(topic)};
  p2p::Bytes data(payload.begin(), payload.end());
  // A named task: GCC 12 mishandles temporaries inside co_spawn's arguments.
  auto task = publish_task(swarm_, std::move(data));
  auto published =
      boost::asio::co_spawn(swarm_.executor(), std::move(task), boost::asio::use_future);
  std::optional<Result<p2p::Bytes>> outcome = published.get();
  if (!outcome->ok()) return outcome->take_error();
  return {};
}

consensus::DialOutcome SwarmNetwork::dial(std::string_view address) {
  Result<p2p::Multiaddr> parsed = p2p::Multiaddr::parse(address);
  if (!parsed.ok()) return {consensus::DialOutcome::Kind::unparsable, "", parsed.error()};
  std::string text = parsed->to_string();
  swarm_.dial(std::move(*parsed));
  return {consensus::DialOutcome::Kind::started, std::move(text), ""};
}

void SwarmNetwork::send_request(const chain::PeerId& peer, std::string request_json) {
  Result<p2p::PeerId> target = to_p2p_peer_id(peer);
  if (!target.ok()) return;
  p2p::Bytes envelope;
  wire::write_request_envelope_cbor(request_json, envelope);
  (void)swarm_.send_raw_request(*target, std::move(envelope));
}

void SwarmNetwork::add_explicit_peer(const chain::PeerId& peer) {
  if (Result<p2p::PeerId> target = to_p2p_peer_id(peer); target.ok()) {
    swarm_.add_explicit_peer(*target);
  }
}

void SwarmNetwork::disconnect(const chain::PeerId& peer) {
  if (Result<p2p::PeerId> target = to_p2p_peer_id(peer); target.ok()) swarm_.disconnect(*target);
}

NodeSwarmEvent SwarmNetwork::next_event() {
  auto task = next_event_task(swarm_);
  auto next = boost::asio::co_spawn(swarm_.executor(), std::move(task), boost::asio::use_future);
  return std::move(*next.get());
}

std::optional<NodeSwarmEvent> SwarmNetwork::next_event_until(
    std::chrono::steady_clock::time_point deadline) {
  if (deadline == std::chrono::steady_clock::time_point::max()) return next_event();
  // The swarm's wait for an event can't be called off, and one left waiting past the deadline
  // would take an event that nobody reads, or outlive the swarm. So a wait with a limit looks at
  // the queue every few milliseconds instead; the node only waits so for its relay's dial.
  using namespace std::chrono_literals;
  while (true) {
    if (std::optional<NodeSwarmEvent> event = swarm_.try_next_event()) return event;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, 5ms));
  }
}

}  // namespace qv::node
