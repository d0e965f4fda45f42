// Security protocols: turn a raw stream into an authenticated, encrypted one and learn the
// remote peer's identity. Noise ("/noise") is one implementation, libp2p TLS a second; the swarm
// offers them by multistream-select in the order they were added and takes whichever the remote
// proposes on inbound connections.
//
// Called by the swarm on its strand, under the connection set-up time limit. A wrong or
// malformed handshake fails with an Error and the caller drops the connection.
#pragma once

#include <optional>
#include <string>

#include "p2p/keys.h"
#include "p2p/peer_id.h"
#include "p2p/stream.h"

namespace qv::p2p {

struct SecureChannel {
  ByteStreamPtr stream;
  PeerId remote_peer;
  PublicKey remote_key;
};

class SecurityProtocol {
 public:
  virtual ~SecurityProtocol() = default;
  // The multistream-select protocol id, e.g. "/noise".
  virtual std::string protocol_id() const = 0;
  // Runs the handshake as the dialler. When `expected_peer` is set, a remote that proves another
  // identity fails the handshake.
  virtual Task<Result<SecureChannel>> secure_outbound(ByteStreamPtr raw,
                                                      std::optional<PeerId> expected_peer) = 0;
  virtual Task<Result<SecureChannel>> secure_inbound(ByteStreamPtr raw) = 0;
};

}  // namespace qv::p2p
