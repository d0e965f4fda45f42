// ping; see ping.h.
#include "p2p/ping.h"

#include <algorithm>

#include "p2p/async.h"
#include "p2p/crypto.h"

namespace qv::p2p {

// Registers the inbound ping handler and a connection observer on the swarm. Both capture only a
// weak pointer, so the swarm's callbacks never keep the Ping alive, and each does nothing once it
// is gone.
std::shared_ptr<Ping> Ping::create(std::shared_ptr<Swarm> swarm, PingConfig config,
                                   std::function<void(SwarmEvent)> sink) {
  auto ping = std::shared_ptr<Ping>(new Ping(swarm, config, std::move(sink)));
  std::weak_ptr<Ping> weak = ping;
  swarm->set_stream_handler(std::string(kPingProtocol),
                            [weak](MuxedStreamPtr stream, const ConnectionInfo&) {
                              auto self = weak.lock();
                              if (!self) return;
                              // Each inbound ping stream is served by its own coroutine on that
                              // stream's executor.
                              auto executor = stream->executor();
                              spawn_detached(executor, self->serve(std::move(stream)));
                            });
  // Each established connection starts its own pinging loop. The observer has no close callback
  // because the loop itself notices when the connection is gone.
  swarm->add_observer(ConnectionObserver{[weak](const ConnectionInfo& connection) {
                                           auto self = weak.lock();
                                           auto swarm = self ? self->swarm_.lock() : nullptr;
                                           if (!swarm) return;
                                           spawn_detached(swarm->executor(),
                                                          self->ping_connection(connection));
                                         },
                                         nullptr});
  return ping;
}

Ping::Ping(std::shared_ptr<Swarm> swarm, PingConfig config, std::function<void(SwarmEvent)> sink)
    : swarm_(swarm), config_(config), sink_(std::move(sink)) {}

Task<void> Ping::serve(MuxedStreamPtr stream) {
  // Holds the Ping alive while the echo loop awaits.
  auto self = shared_from_this();
  std::array<std::uint8_t, kPingSize> payload;
  // Echo each 32-byte ping until the remote closes; a partial ping ends the stream.
  for (;;) {
    // read_exact fails on a partial ping and on the remote's clean close alike. Either one ends
    // the loop before our side is closed.
    auto status = co_await read_exact(*stream, payload);
    if (!status) break;
    if (!co_await stream->write(payload)) break;
  }
  co_await stream->close_write();
}

namespace {

Task<Result<std::chrono::microseconds>> ping_once(std::shared_ptr<Swarm> swarm,
                                                  ConnectionId connection) {
  std::vector<std::string> protocols(1, std::string(kPingProtocol));
  auto stream = co_await swarm->open_stream(connection, std::move(protocols));
  if (!stream) co_return stream.take_error();
  // A fresh random payload is used each time, so an echo of an earlier ping cannot pass the
  // comparison.
  Bytes payload(kPingSize);
  Bytes echo(kPingSize);
  random_bytes(payload);
  // The clock starts just before the write and stops after the whole 32-byte echo is read, so
  // opening the stream is not counted.
  auto started = std::chrono::steady_clock::now();
  QV_CO_TRY(co_await (*stream)->write(payload));
  QV_CO_TRY(co_await read_exact(**stream, echo));
  auto elapsed = std::chrono::steady_clock::now() - started;
  if (payload != echo) co_return Error{"ping answer does not match"};
  co_await (*stream)->close_write();
  co_return std::chrono::duration_cast<std::chrono::microseconds>(elapsed);
}

}  // namespace

Task<Result<std::chrono::microseconds>> Ping::ping(const PeerId& peer) {
  auto swarm = swarm_.lock();
  if (!swarm) co_return Error{"swarm is gone"};
  // Zero stands for no connection found. The loop keeps the last matching entry of the swarm's
  // list.
  ConnectionId newest = 0;
  for (const auto& connection : swarm->connections()) {
    if (connection.peer == peer) newest = connection.id;
  }
  if (newest == 0) co_return Error{"not connected to the peer"};
  co_return co_await with_timeout(ping_once(swarm, newest), config_.timeout, "ping timed out");
}

Task<void> Ping::ping_connection(ConnectionInfo connection) {
  // Keeps the Ping alive for the whole loop, while the swarm is only locked for each round.
  auto self = shared_from_this();
  for (;;) {
    auto swarm = swarm_.lock();
    if (!swarm) co_return;
    auto result =
        co_await with_timeout(ping_once(swarm, connection.id), config_.timeout, "ping timed out");
    PingResult event{connection.peer, std::nullopt, {}};
    if (result) {
      event.round_trip = *result;
    } else {
      event.error = result.error();
    }
    if (sink_) sink_(std::move(event));
    // A failed ping, a timeout included, ends the loop, and that connection is not pinged again.
    if (!result) co_return;
    boost::asio::steady_timer timer(swarm->executor(), config_.interval);
    // Released before waiting so that the loop does not hold the swarm alive during the interval.
    swarm.reset();
    // as_tuple turns a cancelled wait into an error code instead of an exception, and either way
    // the loop stops.
    auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) co_return;
    swarm = swarm_.lock();
    if (!swarm) co_return;
    bool alive = false;
    // Stops when the connection is no longer among the swarm's connections.
    for (const auto& other : swarm->connections()) alive |= other.id == connection.id;
    if (!alive) co_return;
  }
}

}  // namespace qv::p2p
