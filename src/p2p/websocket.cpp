// The WebSocket transport over Boost.Beast; see websocket.h.
#include "p2p/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace qv::p2p {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
// Completion token yielding an (error, result) tuple instead of throwing, so each await checks its
// error code.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A ByteStream over one WebSocket connection, built on a plain TCP socket or on a TLS stream over
// one.
template <typename Next>
class WebSocketStream final : public ByteStream {
 public:
  WebSocketStream(std::shared_ptr<asio::ssl::context> tls,
                  std::unique_ptr<websocket::stream<Next>> socket)
      : tls_(std::move(tls)), socket_(std::move(socket)) {}

  // A closed WebSocket is end of stream; empty messages are skipped so 0 only ever means that end.
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    for (;;) {
      auto [error, count] =
          co_await socket_->async_read_some(asio::buffer(buffer.data(), buffer.size()), kAwait);
      if (error == websocket::error::closed) co_return std::size_t{0};
      if (error) co_return Error{"websocket read failed: " + error.message()};
      // An empty message carries nothing; zero is kept for the end of the stream.
      if (count > 0) co_return count;
    }
  }

  // async_write sends the whole buffer as one message, binary since dial sets binary mode.
  Task<Status> write(ByteView data) override {
    auto [error, count] =
        co_await socket_->async_write(asio::buffer(data.data(), data.size()), kAwait);
    (void)count;
    if (error) co_return Error{"websocket write failed: " + error.message()};
    co_return ok_status();
  }

  // WebSocket has no half close (a close frame ends both directions and the close handshake
  // would discard what is still coming), so our side stays open; the muxer on top ends its
  // streams itself and reset() closes the connection.
  Task<Status> close_write() override { co_return ok_status(); }

  // Closes the TCP socket under any TLS layer directly, with no close frame; errors are ignored.
  void reset() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*socket_).close(ignored);
  }

  asio::any_io_executor executor() const override { return socket_->get_executor(); }

 private:
  std::shared_ptr<asio::ssl::context> tls_;  // outlives the TLS stream that uses it
  std::unique_ptr<websocket::stream<Next>> socket_;
};

Multiaddr endpoint_address(const tcp::endpoint& endpoint) {
  std::string text = endpoint.address().is_v4() ? "/ip4/" : "/ip6/";
  if (endpoint.address().is_v4()) {
    text += endpoint.address().to_string();
  } else {
    // Multiaddrs carry no ip6 zone (see multiaddr.h): a link-local peer's scope is left out.
    auto v6 = endpoint.address().to_v6();
    v6.scope_id(0);
    text += v6.to_string();
  }
  text += "/tcp/" + std::to_string(endpoint.port()) + "/ws";
  auto parsed = Multiaddr::parse(text);
  return parsed ? *parsed : Multiaddr{};
}

// An ip6 host goes in brackets, as in [::1]:443; any other host kind is host:port.
std::string host_header(const WebSocketTarget& target) {
  if (target.host_kind == MultiaddrProtocol::ip6) return "[" + target.host + "]:" + target.port;
  return target.host + ":" + target.port;
}

class WebSocketTransport final : public Transport {
 public:
  explicit WebSocketTransport(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Dialable exactly when websocket_target accepts the address; this transport never listens.
  bool can_dial(const Multiaddr& address) const override {
    return websocket_target(address).has_value();
  }
  bool can_listen(const Multiaddr&) const override { return false; }
  Result<std::unique_ptr<Listener>> listen(const Multiaddr& address) override {
    return Error{"websocket does not listen: " + address.to_string()};
  }

  // Resolve, connect over TCP with no-delay, then for wss a TLS handshake before the WebSocket
  // upgrade; each failed step returns its own Error.
  Task<Result<RawConnection>> dial(const Multiaddr& address) override {
    auto target = websocket_target(address);
    if (!target) co_return Error{"address not supported by websocket: " + address.to_string()};

    // Resolve: numeric hosts as they are, names with the system's resolver.
    std::vector<tcp::endpoint> endpoints;
    if (target->host_kind == MultiaddrProtocol::ip4 ||
        target->host_kind == MultiaddrProtocol::ip6) {
      boost::system::error_code error;
      auto ip = asio::ip::make_address(target->host, error);
      if (error) co_return Error{"bad address: " + target->host};
      endpoints.emplace_back(ip, static_cast<unsigned short>(std::stoul(target->port)));
    } else {
      tcp::resolver resolver(executor_);
      auto [error, results] = co_await resolver.async_resolve(target->host, target->port, kAwait);
      if (error)
        co_return Error{"name resolution failed for " + target->host + ": " + error.message()};
      for (const auto& entry : results) {
        const auto& endpoint = entry.endpoint();
        // dns4 keeps only IPv4 results and dns6 only IPv6; plain dns keeps both.
        if (target->host_kind == MultiaddrProtocol::dns4 && !endpoint.address().is_v4()) continue;
        if (target->host_kind == MultiaddrProtocol::dns6 && !endpoint.address().is_v6()) continue;
        endpoints.push_back(endpoint);
      }
      if (endpoints.empty()) co_return Error{"no address found for " + target->host};
    }

    tcp::socket socket(executor_);
    // async_connect tries the endpoints in order until one connects.
    auto [connect_error, connected] = co_await asio::async_connect(socket, endpoints, kAwait);
    if (connect_error) co_return Error{"connection refused: " + connect_error.message()};
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    RawConnection raw;
    raw.local_address = endpoint_address(socket.local_endpoint(ignored));
    // The remote address is the dialed one without its /p2p part.
    raw.remote_address = address.without_peer_id();
    const std::string host = host_header(*target);

    if (!target->secure) {
      auto stream = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
      stream->binary(true);
      auto [error] = co_await stream->async_handshake(host, "/", kAwait);
      if (error) co_return Error{"websocket handshake failed: " + error.message()};
      // A plain connection needs no TLS context, so none is kept.
      raw.stream = std::make_unique<WebSocketStream<tcp::socket>>(nullptr, std::move(stream));
      co_return raw;
    }

    // The context is shared with the stream, which refers to it for as long as it lives.
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    tls->set_default_verify_paths(ignored);
    tls->set_verify_mode(asio::ssl::verify_peer);
    using Secure = asio::ssl::stream<tcp::socket>;
    auto stream = std::make_unique<websocket::stream<Secure>>(std::move(socket), *tls);
    // Sends the host name as SNI so the server can pick its certificate.
    SSL_set_tlsext_host_name(stream->next_layer().native_handle(), target->host.c_str());
    // With verify_peer, the server certificate must chain to the system's trusted roots and match
    // the host name.
    stream->next_layer().set_verify_callback(asio::ssl::host_name_verification(target->host));
    auto [tls_error] =
        co_await stream->next_layer().async_handshake(asio::ssl::stream_base::client, kAwait);
    if (tls_error) co_return Error{"wss handshake failed: " + tls_error.message()};
    stream->binary(true);
    auto [error] = co_await stream->async_handshake(host, "/", kAwait);
    if (error) co_return Error{"websocket handshake failed: " + error.message()};
    raw.stream = std::make_unique<WebSocketStream<Secure>>(std::move(tls), std::move(stream));
    co_return raw;
  }

 private:
  asio::any_io_executor executor_;
};

}  // namespace

std::optional<WebSocketTarget> websocket_target(const Multiaddr& address) {
  const Multiaddr bare = address.without_peer_id();
  const auto& parts = bare.components();
  if (parts.size() != 3) return std::nullopt;
  WebSocketTarget target;
  switch (parts[0].protocol) {
    case MultiaddrProtocol::ip4:
    case MultiaddrProtocol::ip6:
    case MultiaddrProtocol::dns:
    case MultiaddrProtocol::dns4:
    case MultiaddrProtocol::dns6:
      target.host_kind = parts[0].protocol;
      target.host = parts[0].value;
      break;
    default:
      return std::nullopt;
  }
  if (parts[1].protocol != MultiaddrProtocol::tcp) return std::nullopt;
  target.port = parts[1].value;
  if (parts[2].protocol == MultiaddrProtocol::ws) {
    target.secure = false;
  } else if (parts[2].protocol == MultiaddrProtocol::wss) {
    target.secure = true;
  } else {
    return std::nullopt;
  }
  return target;
}

std::unique_ptr<Transport> make_websocket_transport(boost::asio::any_io_executor executor) {
  return std::make_unique<WebSocketTransport>(std::move(executor));
}

}  // namespace qv::p2p
