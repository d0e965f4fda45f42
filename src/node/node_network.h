// The swarm as the node's own steps need it: what consensus reaches (publish, dial, queue a
// request) plus the two operations only the node uses, making a connected peer an explicit
// gossip peer and closing every connection to a peer.
//
// The node's swarm implements it (swarm_network.h); tests record the calls. Calls come from the
// node task only, one at a time.
#pragma once

#include "chain/records.h"
#include "consensus/world.h"

namespace qv::node {

class NodeNetwork : public consensus::Network {
 public:
  virtual void add_explicit_peer(const chain::PeerId& peer) = 0;
  // Closes every connection to the peer; a peer without any is no error.
  virtual void disconnect(const chain::PeerId& peer) = 0;
};

}  // namespace qv::node
