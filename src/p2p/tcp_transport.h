// The TCP transport: numeric IPv4 and IPv6 hosts with a TCP port, no name resolution, no-delay
// on, a listen backlog of 1,024. Addresses with ws or wss are left to the WebSocket transport.
// A listener whose accepts fail (out of file descriptors) waits between retries, 10 ms doubling
// up to 1 s, instead of spinning.
//
// Sockets live on the executor given (the swarm's strand).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "p2p/transport.h"

namespace qv::p2p {

// Whether the address is ip4/ip6 + tcp, optionally followed by /p2p, and nothing else.
bool is_plain_tcp_address(const Multiaddr& address);

std::unique_ptr<Transport> make_tcp_transport(boost::asio::any_io_executor executor);

// A ByteStream over a connected TCP socket, with no-delay set.
ByteStreamPtr make_tcp_stream(boost::asio::ip::tcp::socket socket);

}  // namespace qv::p2p
