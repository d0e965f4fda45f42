// A ready-made libp2p host: a swarm with TCP, Noise and yamux, and the behaviours it carries
// (request/response and ping, and gossipsub when asked for), with their events in one queue for
// the node. This is the thread-safe front of the stack: its operations may be called from any
// thread (they post to the swarm's strand), and next_event() hands the queued events out one at a
// time while the network work goes on. A behaviour attached later to swarm() on its strand raises
// its events through event_sink().
//
// The behaviours are built in the order HostConfig::behaviours names them, which is their
// composition order: each new connection and each connection event reaches them in that order,
// and when several have events waiting, next_event() gives the swarm's own events first, then
// each behaviour's in that order (a later behaviour's events wait while an earlier one has some),
// then those raised through event_sink(). Received gossip messages wait within a byte budget
// (HostConfig::max_queued_gossip_bytes); beyond it they are dropped until the node takes some.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "p2p/event_queue.h"
#include "p2p/gossipsub.h"
#include "p2p/ping.h"
#include "p2p/request_response.h"
#include "p2p/swarm.h"

namespace qv::p2p {

enum class HostBehaviour { gossipsub, request_response, ping };

struct HostConfig {
  SwarmConfig swarm;
  // Each at most once; request/response and ping must be there, gossipsub is optional.
  std::vector<HostBehaviour> behaviours = {HostBehaviour::request_response, HostBehaviour::ping};
  GossipsubConfig gossipsub;
  // Subscribed as soon as gossipsub is built, before any connection can exist.
  std::vector<std::string> gossip_topics;
  RequestResponseConfig request_response;
  PingConfig ping;
  std::vector<std::string> listen_addresses = {"/ip4/0.0.0.0/tcp/0"};
  // When false, the swarm is left without transports: the caller adds its own before listening.
  bool add_default_upgrades = true;
  // The payload bytes of received gossip messages that may wait in the queue for the node. While
  // the node is busy with a long step, messages beyond it are dropped, so that a flood waits in
  // no queue.
  std::size_t max_queued_gossip_bytes = 32 * 1024 * 1024;
  // At most this many events of each behaviour wait for the node (0: no bound). Beyond it a
  // behaviour's events are dropped; on_events_dropped runs, on the network side, when a lane
  // starts dropping (once per run of drops).
  std::size_t max_queued_behaviour_events = 0;
  std::function<void()> on_events_dropped;
};

class Host {
 public:
  // Builds the behaviours and starts listening. Call before the executor runs work for the host,
  // or from any thread while nothing else uses it yet. Fails on a behaviour list that breaks the
  // rule of HostConfig::behaviours and on a refused listen address.
  static Result<std::unique_ptr<Host>> create(boost::asio::any_io_executor executor,
                                              Keypair identity, HostConfig config = {});
  ~Host();

  const PeerId& local_peer_id() const { return local_peer_id_; }
  std::shared_ptr<Swarm> swarm() const { return swarm_; }
  std::shared_ptr<RequestResponse> request_response() const { return request_response_; }
  // Empty unless HostConfig::behaviours names gossipsub. Used on the swarm's strand only.
  std::shared_ptr<Gossipsub> gossipsub() const { return gossipsub_; }
  // Pushes an event to the node's queue, behind every built-in behaviour's; any thread.
  std::function<void(SwarmEvent)> event_sink();

  // Listens on one more address and gives it bound (the system's port filled in). A set-up step
  // like create(): call it before the executor runs work for the host, or on the swarm's strand.
  Result<Multiaddr> listen(const Multiaddr& address);
  // Every address bound so far; any thread.
  std::vector<Multiaddr> listen_addresses() const;

  void dial(Multiaddr address);
  RequestId send_request(const PeerId& peer, Bytes request);
  void send_response(RequestId inbound, Bytes response);
  void disconnect(const PeerId& peer);

  boost::asio::awaitable<SwarmEvent> next_event();
  std::optional<SwarmEvent> try_next_event();
  // How many events wait to be taken.
  std::size_t pending_events() const { return events_->size(); }

  // Closes everything; events already queued stay readable.
  void shutdown();

 private:
  Host() = default;
  std::function<void(SwarmEvent)> lane_sink(std::size_t lane);

  PeerId local_peer_id_;
  std::shared_ptr<Swarm> swarm_;
  std::shared_ptr<Gossipsub> gossipsub_;
  std::shared_ptr<Ping> ping_;
  std::shared_ptr<RequestResponse> request_response_;
  std::shared_ptr<EventQueue<SwarmEvent>> events_;
  // Payload bytes of the gossip messages in events_ (added on the strand, taken by the consumer).
  std::shared_ptr<std::atomic<std::size_t>> queued_gossip_bytes_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  void taken(const SwarmEvent& event);
  mutable std::mutex listen_mutex_;
  std::vector<Multiaddr> listen_addresses_;
};

// Whether `behaviours` follows the rule of HostConfig::behaviours; the failure says what is wrong.
Status check_host_behaviours(const std::vector<HostBehaviour>& behaviours);

}  // namespace qv::p2p
