// The thread-safe host front; see host.h.
#include "p2p/host.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>

#include "p2p/async.h"
#include "p2p/noise.h"
#include "p2p/tcp_transport.h"
#include "p2p/yamux.h"

namespace qv::p2p {

// Checks duplicates first, then the two required behaviours, so {ping, ping} is reported as listed
// twice even though request/response is also missing. Gossipsub may appear zero times or once.
Status check_host_behaviours(const std::vector<HostBehaviour>& behaviours) {
  auto count = [&](HostBehaviour which) {
    return std::count(behaviours.begin(), behaviours.end(), which);
  };
  if (count(HostBehaviour::gossipsub) > 1 || count(HostBehaviour::request_response) > 1 ||
      count(HostBehaviour::ping) > 1) {
    return Error{"a host behaviour is listed twice"};
  }
  if (count(HostBehaviour::request_response) == 0) {
    return Error{"a host needs the request/response behaviour"};
  }
  if (count(HostBehaviour::ping) == 0) return Error{"a host needs the ping behaviour"};
  return ok_status();
}

namespace {

// Pushes to a bounded lane; reports the first drop of each run of drops.
std::function<void(SwarmEvent)> bounded_sink(std::shared_ptr<EventQueue<SwarmEvent>> events,
                                             std::size_t lane, std::function<void()> on_dropped) {
  // Shared by every copy of the returned sink. It is true while the lane is dropping: a successful
  // push clears it, and exchange(true) gives the old value, so only the first failed push of a run
  // calls on_dropped. For example, fail, fail, succeed, fail calls it twice.
  auto dropping = std::make_shared<std::atomic<bool>>(false);
  return [events = std::move(events), lane, on_dropped = std::move(on_dropped),
          dropping](SwarmEvent event) {
    if (events->push(std::move(event), lane)) {
      dropping->store(false);
    } else if (!dropping->exchange(true) && on_dropped) {
      on_dropped();
    }
  };
}

}  // namespace

Result<std::unique_ptr<Host>> Host::create(boost::asio::any_io_executor executor, Keypair identity,
                                           HostConfig config) {
  QV_TRY_STATUS(check_host_behaviours(config.behaviours));
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Host> host(new Host());
  // Lane 0 is the swarm's, then one per behaviour in the configured order, then event_sink()'s.
  host->events_ = std::make_shared<EventQueue<SwarmEvent>>(config.behaviours.size() + 2);
  host->local_peer_id_ = PeerId::from_public_key(identity.public_key());
  host->swarm_ = Swarm::create(executor, identity, config.swarm);
  auto& swarm = host->swarm_;
  // The swarm's own events go to lane 0, which next_event() serves first.
  swarm->set_event_sink(host->lane_sink(0));
  if (config.add_default_upgrades) {
    swarm->add_transport(make_tcp_transport(swarm->executor()));
    swarm->add_security(make_noise_security(identity));
    swarm->set_muxer(make_yamux_muxer());
  }
  // Each behaviour registers its stream handlers and connection observer as it is made, so the
  // order made here is the order in which connection events reach them.
  for (std::size_t index = 0; index < config.behaviours.size(); ++index) {
    auto sink = host->lane_sink(index + 1);
    // A zero bound keeps the plain sink from lane_sink. Otherwise the lane is bounded before the
    // sink that reports drops replaces it.
    if (config.max_queued_behaviour_events != 0) {
      host->events_->bound_lane(index + 1, config.max_queued_behaviour_events);
      sink = bounded_sink(host->events_, index + 1, config.on_events_dropped);
    }
    switch (config.behaviours[index]) {
      case HostBehaviour::gossipsub:
        // Wraps the sink that may be bounded. A received message whose payload would push the
        // queued byte count past the limit is dropped here without a report. For example, with a
        // 32 MiB limit and 31 MiB queued, a 2 MiB message is dropped. Any message that passes is
        // counted before it is handed on, and taken() subtracts it again.
        sink = [inner = std::move(sink), queued = host->queued_gossip_bytes_,
                limit = config.max_queued_gossip_bytes](SwarmEvent event) {
          if (const auto* message = std::get_if<GossipMessageReceived>(&event)) {
            if (queued->load() + message->data.size() > limit) return;
            *queued += message->data.size();
          }
          inner(std::move(event));
        };
        host->gossipsub_ = Gossipsub::create(swarm, std::move(config.gossipsub), std::move(sink));
        // Subscribing right after creation means no connection exists yet, as
        // HostConfig::gossip_topics promises.
        for (const auto& topic : config.gossip_topics) host->gossipsub_->subscribe(topic);
        break;
      case HostBehaviour::request_response:
        host->request_response_ =
            RequestResponse::create(swarm, config.request_response, std::move(sink));
        break;
      case HostBehaviour::ping:
        host->ping_ = Ping::create(swarm, config.ping, std::move(sink));
        break;
    }
  }
  // Any address that fails to parse or bind fails create(). The host is then destroyed, and its
  // destructor calls shutdown().
  for (const auto& text : config.listen_addresses) {
    auto address = Multiaddr::parse(text);
    if (!address) return address.take_error();
    auto bound = host->listen(*address);
    if (!bound) return bound.take_error();
  }
  return host;
}

// shutdown() only posts work, and that work holds its own shared_ptrs, so the swarm and gossipsub
// outlive the Host until the posted work runs.
Host::~Host() { shutdown(); }

// Releases a taken gossip message's payload from the byte budget. Both next_event() and
// try_next_event() call this, so every event that leaves the queue is accounted for.
void Host::taken(const SwarmEvent& event) {
  if (const auto* message = std::get_if<GossipMessageReceived>(&event)) {
    *queued_gossip_bytes_ -= message->data.size();
  }
}

boost::asio::awaitable<SwarmEvent> Host::next_event() {
  SwarmEvent event = co_await events_->next();
  taken(event);
  co_return event;
}

std::optional<SwarmEvent> Host::try_next_event() {
  std::optional<SwarmEvent> event = events_->try_next();
  if (event) taken(*event);
  return event;
}

// The lambda holds its own copy of the queue pointer, so a sink still works after the Host is
// gone.
std::function<void(SwarmEvent)> Host::lane_sink(std::size_t lane) {
  auto events = events_;
  return [events, lane](SwarmEvent event) { events->push(std::move(event), lane); };
}

std::function<void(SwarmEvent)> Host::event_sink() { return lane_sink(events_->lanes() - 1); }

// Only an address the swarm actually bound is recorded. The mutex is needed because
// listen_addresses() may run on any thread.
Result<Multiaddr> Host::listen(const Multiaddr& address) {
  auto bound = swarm_->listen(address);
  if (!bound) return bound.take_error();
  std::lock_guard lock(listen_mutex_);
  listen_addresses_.push_back(*bound);
  return bound;
}

std::vector<Multiaddr> Host::listen_addresses() const {
  std::lock_guard lock(listen_mutex_);
  return listen_addresses_;
}

void Host::dial(Multiaddr address) {
  auto swarm = swarm_;
  // The coroutine lambda captures nothing. Its parameters are copied into the coroutine frame, so
  // the swarm and address stay alive after the temporary lambda is gone.
  spawn_detached(
      swarm->executor(), [](std::shared_ptr<Swarm> swarm, Multiaddr address) -> Task<void> {
        auto ignored = co_await swarm->dial(std::move(address));  // the outcome is an event
        (void)ignored;
      }(swarm, std::move(address)));
}

RequestId Host::send_request(const PeerId& peer, Bytes request) {
  // The id is handed back before the posted send runs, so the caller can match it against the
  // later response events.
  RequestId id = request_response_->allocate_request_id();
  boost::asio::post(swarm_->executor(),
                    [engine = request_response_, id, peer, request = std::move(request)]() mutable {
                      engine->send_request(id, peer, std::move(request));
                    });
  return id;
}

void Host::send_response(RequestId inbound, Bytes response) {
  boost::asio::post(swarm_->executor(), [engine = request_response_, inbound,
                                         response = std::move(response)]() mutable {
    engine->send_response(inbound, std::move(response));
  });
}

void Host::disconnect(const PeerId& peer) {
  boost::asio::post(swarm_->executor(), [swarm = swarm_, peer] { swarm->disconnect(peer); });
}

void Host::shutdown() {
  // Does nothing when there is no swarm.
  if (!swarm_) return;
  // Gossipsub is shut down before the swarm, on the swarm's executor. Events already queued stay
  // in events_.
  boost::asio::post(swarm_->executor(), [swarm = swarm_, gossip = gossipsub_] {
    if (gossip) gossip->shutdown();
    swarm->shutdown();
  });
}

}  // namespace qv::p2p
