// The WebSocket transport for dialling: addresses whose host is ip4, ip6, dns, dns4 or dns6 with
// a TCP port and a ws or wss component (a trailing /p2p aside). Host names are resolved with
// the operating system's resolver (dns4 keeps IPv4 answers, dns6 IPv6 ones), the TCP connection
// gets no-delay, wss runs TLS with the system's trusted certificates and the host name checked,
// and the WebSocket handshake asks for "/". Every write goes out as one binary message; reads
// take message payloads as a byte stream. Nothing listens for WebSocket.
//
// Sockets live on the executor given (the swarm's strand). Failures are Errors, never throws.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>

#include "p2p/transport.h"

namespace qv::p2p {

// The parts of a WebSocket address, or nothing when the transport does not take it.
struct WebSocketTarget {
  MultiaddrProtocol host_kind = MultiaddrProtocol::dns;  // ip4, ip6, dns, dns4 or dns6
  std::string host;
  std::string port;
  bool secure = false;  // wss
};
std::optional<WebSocketTarget> websocket_target(const Multiaddr& address);

std::unique_ptr<Transport> make_websocket_transport(boost::asio::any_io_executor executor);

}  // namespace qv::p2p
