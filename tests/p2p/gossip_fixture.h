// Test fixture: one of our hosts with gossipsub as the node configures it (strict signing,
// message id = payload, history 20, fanout 30 s, duplicates remembered 120 s), subscribed to
// "Validators", and a helper that runs work on a host's strand and waits for its result.
#pragma once

#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "host_fixture.h"
#include "p2p/gossipsub.h"

namespace qv::p2p::testing {

inline GossipsubConfig node_config() {
  using namespace std::chrono_literals;
  GossipsubConfig config;
  config.history_length = 20;
  config.fanout_ttl = 30s;
  config.duplicate_cache_time = 120s;
  config.message_id = [](const GossipWireMessage& message) { return message.data; };
  return config;
}

// Runs `work` on the swarm's strand and waits for its result.
template <typename Work>
auto on_strand(Host& host, Work work) {
  using Value = decltype(work());
  std::promise<Value> promise;
  auto future = promise.get_future();
  boost::asio::post(host.swarm()->executor(), [&] {
    if constexpr (std::is_void_v<Value>) {
      work();
      promise.set_value();
    } else {
      promise.set_value(work());
    }
  });
  return future.get();
}

struct GossipNode {
  std::unique_ptr<Host> host;
  std::shared_ptr<Gossipsub> gossip;

  explicit GossipNode(NetworkThread& network, GossipsubConfig config = node_config()) {
    host = Host::create(network.executor(), Keypair::generate(), loopback_config()).value();
    gossip = on_strand(*host, [&] {
      auto made = Gossipsub::create(host->swarm(), config, host->event_sink());
      made->subscribe("Validators");
      return made;
    });
  }
  ~GossipNode() {
    on_strand(*host, [&] { gossip->shutdown(); });
  }
  Result<Bytes> publish(std::string_view text) {
    return on_strand(
        *host, [&] { return gossip->publish("Validators", Bytes(text.begin(), text.end())); });
  }
  std::string id() const { return host->local_peer_id().to_text(); }
};

}  // namespace qv::p2p::testing
