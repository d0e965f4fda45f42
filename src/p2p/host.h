// A ready-made libp2p host: a swarm with TCP, Noise and yamux, listening; ping; and the
// request/response engine, with their events in one queue for the node. This is the thread-safe
// front of the stack: its operations may be called from any thread (they post to the swarm's
// strand), and next_event() hands the queued events out one at a time while the network work
// goes on. Further behaviours (gossipsub) attach to swarm() on its strand and raise their events
// through event_sink().
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "p2p/event_queue.h"
#include "p2p/ping.h"
#include "p2p/request_response.h"
#include "p2p/swarm.h"

namespace qv::p2p {

struct HostConfig {
  SwarmConfig swarm;
  RequestResponseConfig request_response;
  PingConfig ping;
  std::vector<std::string> listen_addresses = {"/ip4/0.0.0.0/tcp/0"};
  // When false, the swarm is left without transports: the caller adds its own before listening.
  bool add_default_upgrades = true;
};

class Host {
 public:
  // Builds and starts listening. Call before the executor runs work for the host, or from any
  // thread while nothing else uses it yet.
  static Result<std::unique_ptr<Host>> create(boost::asio::any_io_executor executor,
                                              Keypair identity, HostConfig config = {});
  ~Host();

  const PeerId& local_peer_id() const { return local_peer_id_; }
  std::shared_ptr<Swarm> swarm() const { return swarm_; }
  std::shared_ptr<RequestResponse> request_response() const { return request_response_; }
  // Pushes an event to the node's queue; any thread.
  std::function<void(SwarmEvent)> event_sink();
  // The addresses bound at creation (ports chosen by the system filled in).
  const std::vector<Multiaddr>& listen_addresses() const { return listen_addresses_; }

  void dial(Multiaddr address);
  RequestId send_request(const PeerId& peer, Bytes request);
  void send_response(RequestId inbound, Bytes response);
  void disconnect(const PeerId& peer);

  boost::asio::awaitable<SwarmEvent> next_event() { return events_->next(); }
  std::optional<SwarmEvent> try_next_event() { return events_->try_next(); }

  // Closes everything; events already queued stay readable.
  void shutdown();

 private:
  Host() = default;
  PeerId local_peer_id_;
  std::shared_ptr<Swarm> swarm_;
  std::shared_ptr<Ping> ping_;
  std::shared_ptr<RequestResponse> request_response_;
  std::shared_ptr<EventQueue<SwarmEvent>> events_ = std::make_shared<EventQueue<SwarmEvent>>();
  std::vector<Multiaddr> listen_addresses_;
};

}  // namespace qv::p2p
