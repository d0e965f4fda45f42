// Transports: how a raw byte stream to a peer is made from an address (TCP here; WebSocket is a
// second implementation of the same interface). A transport knows nothing of security or
// multiplexing: the swarm upgrades what it gives (see security.h, muxer.h).
//
// Used by the swarm on its strand. Dials and accepts fail with an Error text, never by throwing.
#pragma once

#include <memory>

#include "p2p/multiaddr.h"
#include "p2p/stream.h"

namespace qv::p2p {

// A transport-level connection before any upgrade, with the addresses it runs between.
struct RawConnection {
  ByteStreamPtr stream;
  Multiaddr local_address;
  Multiaddr remote_address;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next inbound connection; fails once the listener is closed.
  virtual Task<Result<RawConnection>> accept() = 0;
  // The address actually bound (the port the system chose for port 0).
  virtual Multiaddr local_address() const = 0;
  virtual void close() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Whether this transport takes the address (its host and transport components; a trailing
  // /p2p is ignored). The swarm gives an address to the first transport that takes it.
  virtual bool can_dial(const Multiaddr& address) const = 0;
  virtual Task<Result<RawConnection>> dial(const Multiaddr& address) = 0;
  virtual bool can_listen(const Multiaddr& address) const = 0;
  virtual Result<std::unique_ptr<Listener>> listen(const Multiaddr& address) = 0;
};

}  // namespace qv::p2p
