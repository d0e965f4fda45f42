// The swarm: our connections to peers. It dials addresses and accepts on its listeners, upgrades
// every raw connection (multistream-select a security protocol, then a muxer) within one set-up
// time limit, answers each new inbound stream with multistream-select against the registered
// protocol handlers, and opens outbound streams on a protocol for the protocols on top
// (request/response, ping, gossipsub). Inbound connections are limited in total and per remote
// address, and those in their set-up again in total and per remote address (SwarmConfig); a
// connection over a limit is closed at once and reported as an IncomingConnectionFailure.
//
// Threads: everything runs on the swarm's strand; every member function must be called on it
// (`executor()`), and every callback is invoked on it. host.h gives the thread-safe front for the
// node. Failures of peers (refused dials, bad handshakes, protocol errors) become events and
// closed connections; they never throw out of the swarm.
//
// A protocol that wants a long-lived stream per peer (gossipsub) adds a ConnectionObserver, opens
// its stream with open_stream() when a connection is established, and registers a StreamHandler
// for the streams that peer opens towards it.
#pragma once

#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/keys.h"
#include "p2p/multiaddr.h"
#include "p2p/muxer.h"
#include "p2p/peer_id.h"
#include "p2p/security.h"
#include "p2p/swarm_events.h"
#include "p2p/transport.h"

namespace qv::p2p {

struct SwarmConfig {
  // Transport, security and muxer negotiation together, inbound and outbound.
  std::chrono::milliseconds connection_setup_timeout{10'000};
  // How long a peer may take to agree on the protocol of a new inbound stream.
  std::chrono::milliseconds stream_negotiation_timeout{10'000};
  // Limits on inbound connections, counting those still in their set-up; a connection beyond
  // one of them is closed as soon as it is accepted. Outbound dials are never refused by them.
  // In total (js-libp2p's connection manager keeps at most 300).
  std::size_t max_inbound_connections = 300;
  // From one remote IP address (go-libp2p allows 8 per IPv4 address); loopback is exempt from
  // this one unless `limit_loopback_per_address` says otherwise, as in go-libp2p.
  std::size_t max_inbound_per_address = 8;
  bool limit_loopback_per_address = false;
  // In their set-up (security and muxer negotiation) at once (js-libp2p allows 10).
  std::size_t max_pending_inbound = 10;
  // In their set-up at once from one remote IP address, so that a few addresses holding
  // half-open connections cannot take every set-up slot; loopback is exempt as above.
  std::size_t max_pending_inbound_per_address = 2;
};

struct ConnectionInfo {
  ConnectionId id = 0;
  PeerId peer;
  Multiaddr remote_address;
  bool outbound = false;
};

// Receives a negotiated inbound stream (its protocol() set). Called on the strand; a handler
// that does long work co_spawns it.
using StreamHandler = std::function<void(MuxedStreamPtr stream, const ConnectionInfo& connection)>;

struct ConnectionObserver {
  std::function<void(const ConnectionInfo&)> established;
  std::function<void(const ConnectionInfo&, std::size_t remaining, const std::string& reason)>
      closed;
};

class Swarm : public std::enable_shared_from_this<Swarm> {
 public:
  using Executor = boost::asio::strand<boost::asio::any_io_executor>;

  // `executor` is the runtime the network work runs on; the swarm makes its own strand on it.
  static std::shared_ptr<Swarm> create(boost::asio::any_io_executor executor, Keypair identity,
                                       SwarmConfig config = {});
  ~Swarm();

  Executor executor() const { return strand_; }
  const Keypair& identity() const { return identity_; }
  const PeerId& local_peer_id() const { return local_peer_id_; }

  // Set-up, before the first dial or listen. Security protocols are offered in the order added.
  void add_transport(std::unique_ptr<Transport> transport);
  void add_security(std::unique_ptr<SecurityProtocol> security);
  void set_muxer(std::unique_ptr<MuxerProtocol> muxer);
  // Where the swarm's own events (connections, dial failures, listen addresses) go.
  void set_event_sink(std::function<void(SwarmEvent)> sink);

  void set_stream_handler(const std::string& protocol, StreamHandler handler);
  void add_observer(ConnectionObserver observer);

  // Listens on the address (port 0: the system chooses); gives the bound address and raises
  // NewListenAddress. Accepting goes on in the background.
  Result<Multiaddr> listen(const Multiaddr& address);
  std::vector<Multiaddr> listen_addresses() const;

  // Dials and upgrades. On success raises ConnectionEstablished and gives the connection; on
  // failure raises DialFailure (naming the /p2p peer of the address, when given) and gives the
  // error text. When the address names a peer id, the remote must prove it.
  Task<Result<ConnectionInfo>> dial(Multiaddr address);

  // Opens a stream on the newest live connection to the peer and agrees one of `protocols` (in
  // order of preference) with multistream-select.
  Task<Result<MuxedStreamPtr>> open_stream(const PeerId& peer, std::vector<std::string> protocols);
  Task<Result<MuxedStreamPtr>> open_stream(ConnectionId connection,
                                           std::vector<std::string> protocols);

  bool is_connected(const PeerId& peer) const;
  std::vector<ConnectionInfo> connections() const;
  // Closes every connection to the peer; false when there was none.
  bool disconnect(const PeerId& peer);
  // Closes listeners and connections; the swarm does nothing afterwards.
  void shutdown();

 private:
  struct Connection;
  Swarm(boost::asio::any_io_executor executor, Keypair identity, SwarmConfig config);
  Task<void> accept_loop(std::shared_ptr<Listener> listener);
  Task<void> upgrade_inbound(RawConnection raw);
  // Why an accepted connection from `remote` is over the inbound limits; empty when it is not.
  std::string inbound_refusal(const Multiaddr& remote) const;
  Task<Result<ConnectionInfo>> upgrade(RawConnection raw, bool outbound,
                                       std::optional<PeerId> expected_peer);
  Task<Result<ConnectionInfo>> upgrade_steps(RawConnection raw, bool outbound,
                                             std::optional<PeerId> expected_peer);
  ConnectionInfo add_connection(MuxedSessionPtr session, PeerId peer, Multiaddr remote,
                                bool outbound);
  void handle_inbound_stream(ConnectionId connection, MuxedStreamPtr stream);
  Task<void> negotiate_inbound(ConnectionInfo info, MuxedStreamPtr stream);
  void connection_closed(ConnectionId connection, const std::string& reason);
  void emit(SwarmEvent event);

  Executor strand_;
  Keypair identity_;
  PeerId local_peer_id_;
  SwarmConfig config_;
  std::vector<std::unique_ptr<Transport>> transports_;
  std::vector<std::unique_ptr<SecurityProtocol>> security_;
  std::unique_ptr<MuxerProtocol> muxer_;
  std::function<void(SwarmEvent)> sink_;
  std::map<std::string, StreamHandler> handlers_;
  std::vector<ConnectionObserver> observers_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::vector<Multiaddr> listen_addresses_;
  std::map<ConnectionId, std::unique_ptr<Connection>> connections_;
  // Inbound connections in their set-up, by remote IP address text.
  std::map<std::string, std::size_t> pending_inbound_;
  std::size_t pending_inbound_total_ = 0;
  ConnectionId next_connection_id_ = 1;
  bool shut_down_ = false;
};

}  // namespace qv::p2p
