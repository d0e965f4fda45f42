// The swarm; see swarm.h.
#include "p2p/swarm.h"

#include <boost/asio/post.hpp>

#include "p2p/async.h"
#include "p2p/multistream.h"

namespace qv::p2p {

namespace {

// Streams a peer may have in protocol negotiation at once on one connection; more are reset.
constexpr std::size_t kMaxNegotiatingStreams = 128;

// The IP address of a transport address (its first component), the key of the per-address limit.
std::string host_of(const Multiaddr& address) {
  // The text of the first component, whatever its protocol; an address with no components gives
  // the empty string, so all such addresses share one per-address count.
  const auto& parts = address.components();
  if (parts.empty()) return {};
  return parts.front().value;
}

// Any 127.x.x.x IPv4 address counts as loopback, but for IPv6 only the exact text "::1" does.
bool is_loopback_host(const Multiaddr& address) {
  const auto& parts = address.components();
  if (parts.empty()) return false;
  if (parts.front().protocol == MultiaddrProtocol::ip4)
    return parts.front().value.starts_with("127.");
  if (parts.front().protocol == MultiaddrProtocol::ip6) return parts.front().value == "::1";
  return false;
}

}  // namespace

// One live, upgraded connection, owned by connections_ under its ConnectionId.
struct Swarm::Connection {
  ConnectionInfo info;
  MuxedSessionPtr session;
  // Inbound streams on this connection still in protocol negotiation. handle_inbound_stream raises
  // it, negotiate_inbound lowers it, and it is capped at kMaxNegotiatingStreams.
  std::size_t negotiating = 0;
};

// The constructor is private, so std::make_shared cannot reach it. The swarm must be owned by a
// shared_ptr because its coroutines and callbacks call shared_from_this.
std::shared_ptr<Swarm> Swarm::create(boost::asio::any_io_executor executor, Keypair identity,
                                     SwarmConfig config) {
  return std::shared_ptr<Swarm>(new Swarm(std::move(executor), std::move(identity), config));
}

// identity_ is declared before local_peer_id_, so it is already set when the peer id is derived
// from its public key.
Swarm::Swarm(boost::asio::any_io_executor executor, Keypair identity, SwarmConfig config)
    : strand_(boost::asio::make_strand(executor)),
      identity_(std::move(identity)),
      local_peer_id_(PeerId::from_public_key(identity_.public_key())),
      config_(config) {}

Swarm::~Swarm() = default;

void Swarm::add_transport(std::unique_ptr<Transport> transport) {
  transports_.push_back(std::move(transport));
}
void Swarm::add_security(std::unique_ptr<SecurityProtocol> security) {
  security_.push_back(std::move(security));
}
void Swarm::set_muxer(std::unique_ptr<MuxerProtocol> muxer) { muxer_ = std::move(muxer); }
void Swarm::set_event_sink(std::function<void(SwarmEvent)> sink) { sink_ = std::move(sink); }
// A second handler for the same protocol replaces the first.
void Swarm::set_stream_handler(const std::string& protocol, StreamHandler handler) {
  handlers_[protocol] = std::move(handler);
}
void Swarm::add_observer(ConnectionObserver observer) { observers_.push_back(std::move(observer)); }

// Events are dropped when no sink has been set.
void Swarm::emit(SwarmEvent event) {
  if (sink_) sink_(std::move(event));
}

// The first transport whose can_listen accepts the address is used. If its listen fails, that
// error is returned and no later transport is tried.
Result<Multiaddr> Swarm::listen(const Multiaddr& address) {
  if (shut_down_) return Error{"swarm is shut down"};
  for (auto& transport : transports_) {
    if (!transport->can_listen(address)) continue;
    auto listener = transport->listen(address);
    if (!listener) return listener.take_error();
    std::shared_ptr<Listener> shared = std::move(listener).value();
    // The bound address may differ from the requested one, for example when port 0 was asked for,
    // so this is what is recorded and reported.
    Multiaddr bound = shared->local_address();
    listeners_.push_back(shared);
    listen_addresses_.push_back(bound);
    spawn_detached(strand_, accept_loop(shared));
    emit(NewListenAddress{bound});
    return bound;
  }
  return Error{"no transport can listen on " + address.to_string()};
}

std::vector<Multiaddr> Swarm::listen_addresses() const { return listen_addresses_; }

// Runs until accept() fails; closing the listener in shutdown makes that happen. A refused
// connection is reset at once and never counted as pending.
Task<void> Swarm::accept_loop(std::shared_ptr<Listener> listener) {
  // Holds a strong reference so the swarm outlives the loop even when every other owner lets go.
  auto self = shared_from_this();
  for (;;) {
    auto raw = co_await listener->accept();
    if (!raw) co_return;
    if (shut_down_) co_return;
    if (std::string refusal = inbound_refusal(raw->remote_address); !refusal.empty()) {
      raw->stream->reset();
      emit(IncomingConnectionFailure{raw->remote_address, std::move(refusal)});
      continue;
    }
    // Counted here, before the set-up is spawned, so that the next accept sees it.
    ++pending_inbound_total_;
    // The per-address count is keyed by host_of, the same key inbound_refusal and upgrade_inbound
    // use.
    ++pending_inbound_[host_of(raw->remote_address)];
    spawn_detached(strand_, upgrade_inbound(std::move(raw).value()));
  }
}

// Applies the four SwarmConfig limits in order: pending in total, pending per address, then
// established plus pending in total, then established plus pending per address. The first limit
// reached gives its message.
std::string Swarm::inbound_refusal(const Multiaddr& remote) const {
  if (pending_inbound_total_ >= config_.max_pending_inbound) {
    return "too many inbound connections in their set-up";
  }
  const std::string host = host_of(remote);
  // Loopback addresses skip both per-address checks unless limit_loopback_per_address is set. The
  // total limits still apply to them.
  const bool limit_host = config_.limit_loopback_per_address || !is_loopback_host(remote);
  // Starts from the pending counts, so set-ups in progress count against the connection limits
  // too. For example, with the defaults, 1 pending plus 7 established inbound connections from one
  // host gives from_host 8, and 8 >= 8 refuses the connection.
  std::size_t total = pending_inbound_total_;
  auto pending = pending_inbound_.find(host);
  std::size_t from_host = pending == pending_inbound_.end() ? 0 : pending->second;
  if (limit_host && from_host >= config_.max_pending_inbound_per_address) {
    return "too many inbound connections in their set-up from " + host;
  }
  // Only inbound connections are counted; outbound dials never take up the inbound limits.
  for (const auto& [id, connection] : connections_) {
    if (connection->info.outbound) continue;
    ++total;
    if (host_of(connection->info.remote_address) == host) ++from_host;
  }
  if (total >= config_.max_inbound_connections) return "too many inbound connections";
  if (limit_host && from_host >= config_.max_inbound_per_address) {
    return "too many inbound connections from " + host;
  }
  return {};
}

// Releases the pending slots taken in accept_loop once the upgrade ends, whether it succeeded,
// failed or timed out. A successful upgrade has already become a connection in add_connection.
Task<void> Swarm::upgrade_inbound(RawConnection raw) {
  auto self = shared_from_this();
  Multiaddr remote = raw.remote_address;
  const std::string host = host_of(remote);
  auto result = co_await upgrade(std::move(raw), false, std::nullopt);
  --pending_inbound_total_;
  // The entry is erased at zero so the map does not keep one key per address ever seen;
  // inbound_refusal treats a missing key as zero.
  if (--pending_inbound_[host] == 0) pending_inbound_.erase(host);
  if (!result) emit(IncomingConnectionFailure{remote, result.error()});
}

// Every failure path goes through failed, so each one raises exactly one DialFailure carrying the
// address's peer id when it has one.
Task<Result<ConnectionInfo>> Swarm::dial(Multiaddr address) {
  auto self = shared_from_this();
  std::optional<PeerId> expected = address.peer_id();
  auto failed = [&](std::string error) -> Result<ConnectionInfo> {
    emit(DialFailure{expected, address, error});
    return Error{std::move(error)};
  };
  if (shut_down_) co_return failed("swarm is shut down");
  // An address whose last component is /p2p but whose peer id did not parse is refused instead of
  // being dialed as if no peer were named.
  if (!address.components().empty() &&
      address.components().back().protocol == MultiaddrProtocol::p2p && !expected) {
    co_return failed("address has an invalid peer id");
  }
  // Dialing ourselves is refused before any network work. upgrade_steps also catches it when the
  // address names no peer.
  if (expected && *expected == local_peer_id_) co_return failed("cannot dial the local peer");
  Transport* transport = nullptr;
  for (auto& candidate : transports_) {
    if (candidate->can_dial(address)) {
      transport = candidate.get();
      break;
    }
  }
  if (!transport) co_return failed("no transport for address " + address.to_string());

  // This lambda captures nothing and takes its inputs by value, so they live in the coroutine
  // frame. It holds its own shared_ptr to the swarm, which keeps the swarm alive while the attempt
  // runs.
  auto attempt = [](std::shared_ptr<Swarm> swarm, Transport* transport, Multiaddr address,
                    std::optional<PeerId> expected) -> Task<Result<ConnectionInfo>> {
    auto raw = co_await transport->dial(address);
    if (!raw) co_return raw.take_error();
    co_return co_await swarm->upgrade_steps(std::move(raw).value(), true, expected);
  };
  // The timeout covers both the transport connect and the upgrade. Inbound connections only get
  // the upgrade part timed, through upgrade.
  auto result =
      co_await with_timeout(attempt(self, transport, address, expected),
                            config_.connection_setup_timeout, "connection set-up timed out");
  if (!result) co_return failed(result.error());
  co_return result;
}

Task<Result<ConnectionInfo>> Swarm::upgrade(RawConnection raw, bool outbound,
                                            std::optional<PeerId> expected_peer) {
  co_return co_await with_timeout(upgrade_steps(std::move(raw), outbound, std::move(expected_peer)),
                                  config_.connection_setup_timeout, "connection set-up timed out");
}

Task<Result<ConnectionInfo>> Swarm::upgrade_steps(RawConnection raw, bool outbound,
                                                  std::optional<PeerId> expected_peer) {
  auto self = shared_from_this();
  // Fails when no security protocol or no muxer has been added.
  if (security_.empty() || !muxer_) co_return Error{"swarm has no upgrades"};
  std::vector<std::string> security_ids;
  // The ids are offered in the order the protocols were added. The outbound side selects from them
  // and the inbound side accepts one of them.
  for (auto& security : security_) security_ids.push_back(security->protocol_id());
  // Each co_await stands in its own statement: GCC 12 miscompiles co_await inside ?:.
  Result<std::string> chosen = Error{""};
  if (outbound) {
    chosen = co_await multistream_select(*raw.stream, security_ids);
  } else {
    chosen = co_await multistream_accept(*raw.stream, security_ids);
  }
  if (!chosen) co_return chosen.take_error();
  // Maps the negotiated id back to the protocol object. If ids repeat, the last match wins.
  SecurityProtocol* security = nullptr;
  for (auto& candidate : security_) {
    if (candidate->protocol_id() == *chosen) security = candidate.get();
  }
  Result<SecureChannel> channel = Error{""};
  if (outbound) {
    channel = co_await security->secure_outbound(std::move(raw.stream), expected_peer);
  } else {
    channel = co_await security->secure_inbound(std::move(raw.stream));
  }
  if (!channel) co_return channel.take_error();
  // Catches a connection that reached this node itself, inbound or through an address without
  // /p2p.
  if (channel->remote_peer == local_peer_id_) co_return Error{"connected to the local peer"};
  std::vector<std::string> muxer_ids{muxer_->protocol_id()};
  Result<std::string> muxer = Error{""};
  if (outbound) {
    muxer = co_await multistream_select(*channel->stream, muxer_ids);
  } else {
    muxer = co_await multistream_accept(*channel->stream, muxer_ids);
  }
  if (!muxer) co_return muxer.take_error();
  // shutdown closes only the sessions already in connections_. Checking again after the awaits
  // keeps a connection finished during shutdown from being added and left open.
  if (shut_down_) co_return Error{"swarm is shut down"};
  // The muxer's own protocol id is the only one offered.
  auto session = muxer_->make_session(std::move(channel->stream), outbound);
  co_return add_connection(std::move(session), std::move(channel->remote_peer),
                           std::move(raw.remote_address), outbound);
}

ConnectionInfo Swarm::add_connection(MuxedSessionPtr session, PeerId peer, Multiaddr remote,
                                     bool outbound) {
  // Ids start at 1 and only grow, so 0 never names a connection; open_stream by peer relies on
  // that.
  ConnectionId id = next_connection_id_++;
  auto connection = std::make_unique<Connection>();
  connection->info = ConnectionInfo{id, peer, remote, outbound};
  connection->session = session;
  ConnectionInfo info = connection->info;
  connections_[id] = std::move(connection);
  // The callbacks hold only a weak reference, so a session never keeps the swarm alive. Once the
  // swarm is gone, its inbound streams are dropped.
  std::weak_ptr<Swarm> weak = shared_from_this();
  session->on_inbound_stream([weak, id](MuxedStreamPtr stream) {
    if (auto swarm = weak.lock()) swarm->handle_inbound_stream(id, std::move(stream));
  });
  // Removal is posted to the strand and does not happen inside this callback, so connection_closed
  // runs later as its own strand task.
  session->on_closed([weak, id](std::string reason) {
    auto swarm = weak.lock();
    if (!swarm) return;
    // Later, not inside the session's own call that reported it.
    boost::asio::post(swarm->strand_, [swarm, id, reason = std::move(reason)] {
      swarm->connection_closed(id, reason);
    });
  });
  // The session starts only after both callbacks are set, so no inbound stream or close is missed.
  session->start();
  std::size_t count = 0;
  // The new connection is already in connections_, so the count includes it; a first connection to
  // a peer gives 1.
  for (auto& [other_id, other] : connections_) count += other->info.peer == peer ? 1 : 0;
  for (auto& observer : observers_) {
    if (observer.established) observer.established(info);
  }
  emit(ConnectionEstablished{peer, id, remote, outbound, count});
  return info;
}

// Streams arriving after shutdown, or for a connection already removed, are reset at once.
void Swarm::handle_inbound_stream(ConnectionId connection_id, MuxedStreamPtr stream) {
  auto found = connections_.find(connection_id);
  if (found == connections_.end() || shut_down_) {
    stream->reset();
    return;
  }
  Connection& connection = *found->second;
  // Caps concurrent negotiations per connection at 128; a stream beyond that is reset unanswered.
  if (connection.negotiating >= kMaxNegotiatingStreams) {
    stream->reset();
    return;
  }
  ++connection.negotiating;
  spawn_detached(strand_, negotiate_inbound(connection.info, std::move(stream)));
}

// The protocols offered are those registered when this stream arrived.
Task<void> Swarm::negotiate_inbound(ConnectionInfo info, MuxedStreamPtr stream) {
  auto self = shared_from_this();
  std::vector<std::string> supported;
  for (auto& [protocol, handler] : handlers_) supported.push_back(protocol);
  // A captureless lambda whose arguments are copied into the coroutine frame. The vector is owned
  // by the frame; the stream is held by reference and kept alive by this coroutine's stream
  // pointer.
  auto negotiate = [](MuxedStream& stream,
                      std::vector<std::string> supported) -> Task<Result<std::string>> {
    co_return co_await multistream_accept(stream, supported);
  };
  auto chosen =
      co_await with_timeout(negotiate(*stream, std::move(supported)),
                            config_.stream_negotiation_timeout, "stream negotiation timed out");
  // The connection is looked up again after the await because it may have closed meanwhile. The
  // negotiating count drops on every outcome, including a timeout.
  auto found = connections_.find(info.id);
  if (found != connections_.end()) --found->second->negotiating;
  if (!chosen) {
    stream->reset();
    co_return;
  }
  auto handler = handlers_.find(*chosen);
  // The handler is checked again because handlers_ may have changed during negotiation; a stream
  // whose connection is gone is reset even if negotiation succeeded.
  if (handler == handlers_.end() || found == connections_.end()) {
    stream->reset();
    co_return;
  }
  stream->set_protocol(*chosen);
  handler->second(std::move(stream), info);
}

Task<Result<MuxedStreamPtr>> Swarm::open_stream(const PeerId& peer,
                                                std::vector<std::string> protocols) {
  // connections_ is ordered by id and ids only grow, so the last live match is the newest
  // connection. 0 is left when there is none.
  ConnectionId newest = 0;
  for (auto& [id, connection] : connections_) {
    if (connection->info.peer == peer && !connection->session->is_closed()) newest = id;
  }
  if (newest == 0) co_return Error{"not connected to the peer"};
  co_return co_await open_stream(newest, std::move(protocols));
}

Task<Result<MuxedStreamPtr>> Swarm::open_stream(ConnectionId connection_id,
                                                std::vector<std::string> protocols) {
  auto self = shared_from_this();
  auto found = connections_.find(connection_id);
  if (found == connections_.end()) co_return Error{"connection is closed"};
  MuxedSessionPtr session = found->second->session;
  // The session is copied out first, so the session object stays alive through the await even if
  // its connection is removed from connections_.
  auto stream = co_await session->open_stream();
  if (!stream) co_return stream.take_error();
  auto negotiate = [](MuxedStream& stream,
                      std::vector<std::string> protocols) -> Task<Result<std::string>> {
    co_return co_await multistream_select(stream, protocols);
  };
  auto chosen =
      co_await with_timeout(negotiate(**stream, std::move(protocols)),
                            config_.stream_negotiation_timeout, "stream negotiation timed out");
  // A stream whose negotiation fails or times out is reset before the error is returned.
  if (!chosen) {
    (*stream)->reset();
    co_return chosen.take_error();
  }
  (*stream)->set_protocol(*chosen);
  co_return std::move(stream).value();
}

bool Swarm::is_connected(const PeerId& peer) const {
  for (auto& [id, connection] : connections_) {
    if (connection->info.peer == peer && !connection->session->is_closed()) return true;
  }
  return false;
}

std::vector<ConnectionInfo> Swarm::connections() const {
  std::vector<ConnectionInfo> infos;
  for (auto& [id, connection] : connections_) infos.push_back(connection->info);
  return infos;
}

// Closing a session does not remove its connection here. connection_closed removes it later
// through the posted on_closed callback, so connections() may still list it for a while.
bool Swarm::disconnect(const PeerId& peer) {
  bool any = false;
  std::vector<MuxedSessionPtr> sessions;
  for (auto& [id, connection] : connections_) {
    if (connection->info.peer == peer) sessions.push_back(connection->session);
  }
  // The sessions are gathered into their own vector first, so the loop over connections_ ends
  // before any close runs.
  for (auto& session : sessions) {
    any = true;
    session->close();
  }
  return any;
}

// Unknown ids are ignored, so a second close report for the same connection does nothing.
void Swarm::connection_closed(ConnectionId connection_id, const std::string& reason) {
  auto found = connections_.find(connection_id);
  if (found == connections_.end()) return;
  ConnectionInfo info = found->second->info;
  connections_.erase(found);
  std::size_t remaining = 0;
  // Counted after the erase, so remaining is the number of other connections still open to the
  // same peer.
  for (auto& [id, connection] : connections_) remaining += connection->info.peer == info.peer;
  for (auto& observer : observers_) {
    if (observer.closed) observer.closed(info, remaining, reason);
  }
  emit(ConnectionClosed{info.peer, info.id, remaining, reason});
}

// Runs only once; later calls return at once.
void Swarm::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  // Closing each listener makes its pending accept fail, which ends its accept_loop.
  for (auto& listener : listeners_) listener->close();
  listeners_.clear();
  std::vector<MuxedSessionPtr> sessions;
  for (auto& [id, connection] : connections_) sessions.push_back(connection->session);
  // Closed sessions report back through on_closed, so ConnectionClosed events and observer calls
  // follow after shutdown returns.
  for (auto& session : sessions) session->close();
}

}  // namespace qv::p2p
