// The thread-safe host front; see host.h.
#include "p2p/host.h"

#include <boost/asio/post.hpp>

#include "p2p/async.h"
#include "p2p/noise.h"
#include "p2p/tcp_transport.h"
#include "p2p/yamux.h"

namespace qv::p2p {

Result<std::unique_ptr<Host>> Host::create(boost::asio::any_io_executor executor, Keypair identity,
                                           HostConfig config) {
  std::unique_ptr<Host> host(new Host());
  host->local_peer_id_ = PeerId::from_public_key(identity.public_key());
  host->swarm_ = Swarm::create(executor, identity, config.swarm);
  auto& swarm = host->swarm_;
  auto events = host->events_;
  swarm->set_event_sink([events](SwarmEvent event) { events->push(std::move(event)); });
  if (config.add_default_upgrades) {
    swarm->add_transport(make_tcp_transport(swarm->executor()));
    swarm->add_security(make_noise_security(identity));
    swarm->set_muxer(make_yamux_muxer());
  }
  host->request_response_ =
      RequestResponse::create(swarm, config.request_response,
                              [events](SwarmEvent event) { events->push(std::move(event)); });
  host->ping_ = Ping::create(swarm, config.ping,
                             [events](SwarmEvent event) { events->push(std::move(event)); });
  for (const auto& text : config.listen_addresses) {
    auto address = Multiaddr::parse(text);
    if (!address) return address.take_error();
    auto bound = swarm->listen(*address);
    if (!bound) return bound.take_error();
    host->listen_addresses_.push_back(*bound);
  }
  return host;
}

Host::~Host() { shutdown(); }

std::function<void(SwarmEvent)> Host::event_sink() {
  auto events = events_;
  return [events](SwarmEvent event) { events->push(std::move(event)); };
}

void Host::dial(Multiaddr address) {
  auto swarm = swarm_;
  spawn_detached(
      swarm->executor(), [](std::shared_ptr<Swarm> swarm, Multiaddr address) -> Task<void> {
        auto ignored = co_await swarm->dial(std::move(address));  // the outcome is an event
        (void)ignored;
      }(swarm, std::move(address)));
}

RequestId Host::send_request(const PeerId& peer, Bytes request) {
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
  if (!swarm_) return;
  boost::asio::post(swarm_->executor(), [swarm = swarm_] { swarm->shutdown(); });
}

}  // namespace qv::p2p
