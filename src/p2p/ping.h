// ping ("/ipfs/ping/1.0.0"): answers every inbound ping (32 bytes echoed back, as often as the
// remote sends them) and pings each new connection once, raising a PingResult with the round
// trip or the failure (no answer within the timeout, a wrong echo, a refused stream).
//
// Lives on the swarm's strand; create() registers its handler and observer there.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "p2p/swarm.h"

namespace qv::p2p {

inline constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";
inline constexpr std::size_t kPingSize = 32;

struct PingConfig {
  std::chrono::milliseconds timeout{20'000};
  // The first ping goes out when a connection is established; the next after this interval.
  std::chrono::seconds interval{10'000'000};
};

class Ping : public std::enable_shared_from_this<Ping> {
 public:
  static std::shared_ptr<Ping> create(std::shared_ptr<Swarm> swarm, PingConfig config,
                                      std::function<void(SwarmEvent)> sink);

  // One ping on a new stream of the newest connection to `peer`: the round trip or an error.
  Task<Result<std::chrono::microseconds>> ping(const PeerId& peer);

 private:
  Ping(std::shared_ptr<Swarm> swarm, PingConfig config, std::function<void(SwarmEvent)> sink);
  Task<void> serve(MuxedStreamPtr stream);
  Task<void> ping_connection(ConnectionInfo connection);

  std::weak_ptr<Swarm> swarm_;
  PingConfig config_;
  std::function<void(SwarmEvent)> sink_;
};

}  // namespace qv::p2p
