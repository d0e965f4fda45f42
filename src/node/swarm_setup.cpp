// The node's swarm; see swarm_setup.h.
#include "node/swarm_setup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/noise.h"
#include "p2p/tcp_transport.h"
#include "p2p/tls.h"
#include "p2p/websocket.h"
#include "p2p/yamux.h"
#include "wire/envelopes.h"

namespace qv::node {

using namespace std::chrono_literals;

// The id is the payload bytes themselves, so two publishes of identical bytes share one id and
// gossipsub treats the second as a duplicate while the first is still remembered.
p2p::Bytes gossip_message_id(const p2p::GossipWireMessage& message) { return message.data; }

// Only these five fields move off the protocol defaults; duplicate_cache_time sets how long a
// payload's id stays remembered, and flood_publish sends the node's own messages to every known
// topic peer rather than only its mesh.
p2p::GossipsubConfig node_gossipsub_config() {
  p2p::GossipsubConfig config;
  config.history_length = 20;
  config.fanout_ttl = 30s;
  config.duplicate_cache_time = 120s;
  config.flood_publish = true;
  config.message_id = gossip_message_id;
  return config;
}

// The if constexpr chain sorts each alternative at compile time; any SwarmEvent type not named in
// the first three branches passes through unwrapped, so a SwarmEvent alternative that
// NodeSwarmEvent lacks stops the build at the last branch.
NodeSwarmEvent to_node_swarm_event(p2p::SwarmEvent event) {
  return std::visit(
      [](auto&& value) -> NodeSwarmEvent {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, p2p::GossipMessageReceived> ||
                      std::is_same_v<T, p2p::GossipSubscription>) {
          return NodeBehaviourEvent{GossipsubEvent{std::move(value)}};
        } else if constexpr (std::is_same_v<T, p2p::InboundRequest> ||
                             std::is_same_v<T, p2p::ResponseReceived> ||
                             std::is_same_v<T, p2p::OutboundFailure> ||
                             std::is_same_v<T, p2p::InboundFailure> ||
                             std::is_same_v<T, p2p::ResponseSent>) {
          return NodeBehaviourEvent{RequestResponseEvent{std::move(value)}};
        } else if constexpr (std::is_same_v<T, p2p::PingResult>) {
          return NodeBehaviourEvent{PingEvent{std::move(value)}};
        } else {
          return NodeSwarmEvent{std::move(value)};
        }
      },
      std::move(event));
}

Result<std::pair<std::unique_ptr<NodeSwarm>, p2p::PeerId>> create_swarm(
    boost::asio::any_io_executor executor, std::function<void()> on_events_dropped) {
  // 1. A fresh identity on every call; never stored.
  p2p::Keypair identity = p2p::Keypair::generate();
  // Derived from the freshly generated key, so the peer id differs on every run; it is stored in
  // the swarm and also returned beside it.
  p2p::PeerId local_peer_id = p2p::PeerId::from_public_key(identity.public_key());
  // 2., 3. The topic and the gossipsub configuration.
  p2p::HostConfig config;
  config.gossip_topics = {kGossipTopic};
  config.gossipsub = node_gossipsub_config();

  // 5., 6. Request/response and ping.
  config.request_response.protocol = kRequestProtocol;
  // Requests are capped at 1 MiB and responses at 10 MiB.
  config.request_response.max_request_size = 1'048'576;
  config.request_response.max_response_size = 10'485'760;
  config.request_response.request_timeout = 10s;
  config.request_response.max_concurrent_streams = 100;
  config.ping.timeout = 20s;
  // Ten million seconds is about 115 days, so repeated pings effectively never happen within a
  // run; the 20-second timeout applies to any ping that does run.
  config.ping.interval = std::chrono::seconds(10'000'000);

  // 7., 8. The swarm with the behaviours in their composition order; gossipsub subscribes (4.)
  // as it is built. Nothing listens yet, so no connection can come in before that.
  config.swarm.connection_setup_timeout = 10s;
  config.behaviours = {p2p::HostBehaviour::gossipsub, p2p::HostBehaviour::request_response,
                       p2p::HostBehaviour::ping};
  // No listen address is handed to the host, so nothing is bound until the explicit listen below,
  // after the transports and upgrades exist.
  config.listen_addresses.clear();
  // With the default upgrades off, the transports, security and muxer are only the ones added in
  // the block below.
  config.add_default_upgrades = false;
  config.max_queued_behaviour_events = kMaxQueuedBehaviourEvents;
  config.on_events_dropped = std::move(on_events_dropped);
  auto host = p2p::Host::create(executor, identity, std::move(config));
  if (!host) return host.take_error();
  {
    auto network = (*host)->swarm();
    // WebSocket first; plain TCP takes the numeric-host addresses WebSocket refuses. Dialling
    // offers TLS first and Noise second; an inbound connection takes what the remote proposes.
    network->add_transport(p2p::make_websocket_transport(network->executor()));
    network->add_transport(p2p::make_tcp_transport(network->executor()));
    network->add_security(p2p::make_tls_security(identity));
    network->add_security(p2p::make_noise_security(identity));
    network->set_muxer(p2p::make_yamux_muxer());
  }

  // 9. The listener.
  auto listen_address = p2p::Multiaddr::parse(kListenAddress);
  if (!listen_address) return listen_address.take_error();
  // Binding port 0 lets the system choose the port; a failure here returns before any NodeSwarm
  // exists.
  auto bound = (*host)->listen(*listen_address);
  if (!bound) return bound.take_error();

  // 10.
  std::unique_ptr<NodeSwarm> swarm(new NodeSwarm());
  swarm->local_peer_id_ = local_peer_id;
  // Taken before host_ is moved from *host on the next line; afterwards *host no longer holds the
  // host.
  swarm->gossipsub_ = (*host)->gossipsub();
  swarm->host_ = std::move(*host);
  return std::pair{std::move(swarm), std::move(local_peer_id)};
}

// Stops the host before the members are destroyed, so no network work runs against a NodeSwarm
// being torn down.
NodeSwarm::~NodeSwarm() { shutdown(); }

boost::asio::awaitable<NodeSwarmEvent> NodeSwarm::next_event() {
  co_return to_node_swarm_event(co_await host_->next_event());
}

// Returns at once, with nullopt when nothing waits; the polling wait with a deadline relies on
// this.
std::optional<NodeSwarmEvent> NodeSwarm::try_next_event() {
  auto event = host_->try_next_event();
  if (!event) return std::nullopt;
  return to_node_swarm_event(std::move(*event));
}

void NodeSwarm::dial(p2p::Multiaddr address) { host_->dial(std::move(address)); }

namespace {

// Runs on the swarm's strand. The optional only gives the coroutine machinery the default value
// it needs for a result.
boost::asio::awaitable<std::optional<Result<p2p::Bytes>>> publish_on_strand(
    std::shared_ptr<p2p::Gossipsub> gossip, p2p::Bytes data) {
  // Holding the shared pointer keeps gossipsub alive for as long as this task runs on the strand.
  co_return gossip->publish(kGossipTopic, std::move(data));
}

}  // namespace

boost::asio::awaitable<Result<p2p::Bytes>> NodeSwarm::publish(p2p::Bytes data) {
  // A named task rather than a temporary inside the co_await expression: GCC 12 mishandles
  // temporaries there.
  auto task = publish_on_strand(gossipsub_, std::move(data));
  auto outcome = co_await boost::asio::co_spawn(host_->swarm()->executor(), std::move(task),
                                                boost::asio::use_awaitable);
  // publish_on_strand always co_returns a value, so dereferencing the optional is sound.
  co_return std::move(*outcome);
}

p2p::RequestId NodeSwarm::send_request(const p2p::PeerId& peer, const wire::NodeRequest& request) {
  p2p::Bytes envelope;
  // The request is written as JSON and then wrapped in the CBOR envelope.
  wire::write_request_envelope_cbor(wire::write_node_request_json(request), envelope);
  return host_->send_request(peer, std::move(envelope));
}

p2p::RequestId NodeSwarm::send_raw_request(const p2p::PeerId& peer, p2p::Bytes request) {
  return host_->send_request(peer, std::move(request));
}

void NodeSwarm::add_explicit_peer(const p2p::PeerId& peer) {
  // Posted to the strand rather than run directly; the lambda holds its own copies of the
  // gossipsub pointer and the peer, and this call returns before the peer is added.
  boost::asio::post(host_->swarm()->executor(),
                    [gossip = gossipsub_, peer] { gossip->add_explicit_peer(peer); });
}

void NodeSwarm::disconnect(const p2p::PeerId& peer) { host_->disconnect(peer); }

boost::asio::any_io_executor NodeSwarm::executor() const { return host_->swarm()->executor(); }

void NodeSwarm::shutdown() {
  // The null check covers a NodeSwarm without a host; the destructor also calls this, so an
  // explicit shutdown is followed by a second one.
  if (host_) host_->shutdown();  // gossipsub with it
}

}  // namespace qv::node
