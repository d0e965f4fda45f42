// Multiaddrs: self-describing network addresses ("/ip4/127.0.0.1/tcp/4001/p2p/12D3KooW..."), in
// their text and binary forms, for the components the node uses: ip4, ip6, dns, dns4, dns6, tcp,
// ws, wss and p2p.
//
// An ip6 address has no zone ("fe80::1%eth0"): the binary form has no room for one, so a text
// with a zone is refused and addresses made from sockets leave it out.
//
// A plain value, safe to copy between threads. Parsing unknown components or bad values fails
// with an Error naming what was wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/peer_id.h"

namespace qv::p2p {

enum class MultiaddrProtocol : std::uint32_t {
  ip4 = 4,
  tcp = 6,
  ip6 = 41,
  dns = 53,
  dns4 = 54,
  dns6 = 55,
  p2p = 421,
  ws = 477,
  wss = 478,
};

struct MultiaddrComponent {
  MultiaddrProtocol protocol;
  // The component's value in text form ("127.0.0.1", "4001", the peer id text); empty for ws/wss.
  std::string value;
  friend bool operator==(const MultiaddrComponent&, const MultiaddrComponent&) = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;
  static Result<Multiaddr> parse(std::string_view text);
  static Result<Multiaddr> from_bytes(ByteView bytes);

  std::string to_string() const;
  Bytes to_bytes() const;
  const std::vector<MultiaddrComponent>& components() const { return components_; }
  bool empty() const { return components_.empty(); }

  // The peer id of a trailing /p2p component, if any.
  std::optional<PeerId> peer_id() const;
  // The address without its trailing /p2p component.
  Multiaddr without_peer_id() const;
  Multiaddr with(MultiaddrProtocol protocol, std::string value) const;

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;

 private:
  std::vector<MultiaddrComponent> components_;
};

}  // namespace qv::p2p
