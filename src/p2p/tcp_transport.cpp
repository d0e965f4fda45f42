// The TCP transport; see tcp_transport.h.
#include "p2p/tcp_transport.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

namespace qv::p2p {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Completion tokens that return the error code in a tuple and do not throw, so each call site
// checks error itself.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Waits of the accept loop after failed accepts in a row: the first, doubled up to the longest.
constexpr std::chrono::milliseconds kFirstAcceptRetry{10};
// With these, the waits after failures in a row go 10, 20, 40, …, 640 ms, then stay at 1000 ms.
constexpr std::chrono::milliseconds kLongestAcceptRetry{1'000};

class TcpStream final : public ByteStream {
 public:
  // Disables Nagle's algorithm so small protocol messages go out at once; if setting the option
  // fails, the error is ignored.
  explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
  }
  ~TcpStream() override { reset(); }

  // End of file becomes a successful read of 0 bytes, which marks the end of the stream; any other
  // error becomes an Error.
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    auto [error, count] =
        co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kAwait);
    if (error == asio::error::eof) co_return std::size_t{0};
    if (error) co_return Error{"connection failed: " + error.message()};
    co_return count;
  }

  // async_write completes only when all of data has been written or an error occurs.
  Task<Status> write(ByteView data) override {
    auto [error, count] =
        co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), kAwait);
    if (error) co_return Error{"connection failed: " + error.message()};
    co_return ok_status();
  }

  // Shuts down only the sending direction; the peer sees end of file while this side can still
  // read.
  Task<Status> close_write() override {
    boost::system::error_code error;
    socket_.shutdown(tcp::socket::shutdown_send, error);
    if (error) co_return Error{"connection failed: " + error.message()};
    co_return ok_status();
  }

  // Closes the socket in both directions and drops errors, so it can also run from the destructor.
  void reset() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  asio::any_io_executor executor() const override { return socket_.get_executor(); }

 private:
  mutable tcp::socket socket_;  // get_executor() is not const in Asio
};

// IPv4 gives /ip4/<addr>/tcp/<port>, and IPv6 gives /ip6/<addr>/tcp/<port>.
Multiaddr endpoint_address(const tcp::endpoint& endpoint) {
  Multiaddr address;
  auto ip = endpoint.address();
  if (ip.is_v4()) {
    address = address.with(MultiaddrProtocol::ip4, ip.to_string());
  } else {
    // Multiaddrs carry no ip6 zone (see multiaddr.h): a link-local peer's scope is left out.
    auto v6 = ip.to_v6();
    // With scope id 0, to_string writes no %zone suffix.
    v6.scope_id(0);
    address = address.with(MultiaddrProtocol::ip6, v6.to_string());
  }
  return address.with(MultiaddrProtocol::tcp, std::to_string(endpoint.port()));
}

// Only an address that passes is_plain_tcp_address and holds a literal IP gives an endpoint; host
// names and bad IP text give nullopt.
std::optional<tcp::endpoint> tcp_endpoint(const Multiaddr& address) {
  if (!is_plain_tcp_address(address)) return std::nullopt;
  const auto& parts = address.components();
  boost::system::error_code error;
  auto ip = asio::ip::make_address(parts[0].value, error);
  if (error) return std::nullopt;
  return tcp::endpoint(ip, static_cast<unsigned short>(std::stoul(parts[1].value)));
}

class TcpListener final : public Listener {
 public:
  TcpListener(asio::any_io_executor executor, tcp::acceptor acceptor)
      : executor_(std::move(executor)), acceptor_(std::move(acceptor)) {}

  // Keeps retrying until it gets a connection whose endpoints can be read, or the acceptor is
  // closed.
  Task<Result<RawConnection>> accept() override {
    std::chrono::milliseconds backoff{0};
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(executor_, kAwait);
      // Closing the acceptor aborts a pending accept; both ways of seeing that end the listener.
      if (error == asio::error::operation_aborted || !acceptor_.is_open()) {
        co_return Error{"listener closed"};
      }
      // A failed accept (a peer that reset at once, a file descriptor shortage) does not end
      // the listener. Out of descriptors, the connection stays queued and the next accept fails
      // at once, so the listener waits, longer after each failure in a row, before it tries again.
      if (error) {
        // From 0 the first failure waits max(0, 10) = 10 ms, and each later failure doubles the
        // wait up to 1000 ms.
        backoff = std::min(std::max(backoff * 2, kFirstAcceptRetry), kLongestAcceptRetry);
        retry_timer_.expires_after(backoff);
        co_await retry_timer_.async_wait(kAwait);
        // close cancels the timer, so a listener closed during the wait stops here without
        // accepting again.
        if (!acceptor_.is_open()) co_return Error{"listener closed"};
        continue;
      }
      // A successful accept resets the backoff, so the next failure starts again at 10 ms.
      backoff = std::chrono::milliseconds{0};
      boost::system::error_code local_error, remote_error;
      auto local = socket.local_endpoint(local_error);
      auto remote = socket.remote_endpoint(remote_error);
      // A socket whose endpoints cannot be read is dropped; destroying it closes the connection.
      if (local_error || remote_error) continue;
      RawConnection raw;
      raw.local_address = endpoint_address(local);
      raw.remote_address = endpoint_address(remote);
      raw.stream = std::make_unique<TcpStream>(std::move(socket));
      co_return raw;
    }
  }

  // On error the endpoint is default-constructed, so the address shows that endpoint and no
  // failure is reported.
  Multiaddr local_address() const override {
    boost::system::error_code error;
    return endpoint_address(acceptor_.local_endpoint(error));
  }

  // Closing the acceptor ends a pending accept. Cancelling the timer ends a backoff wait.
  void close() override {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    retry_timer_.cancel();
  }

 private:
  asio::any_io_executor executor_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_{executor_};
};

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  bool can_dial(const Multiaddr& address) const override {
    return tcp_endpoint(address).has_value();
  }
  // Listening and dialing accept the same addresses.
  bool can_listen(const Multiaddr& address) const override { return can_dial(address); }

  Task<Result<RawConnection>> dial(const Multiaddr& address) override {
    auto endpoint = tcp_endpoint(address);
    if (!endpoint) co_return Error{"address not supported by tcp: " + address.to_string()};
    tcp::socket socket(executor_);
    auto [error] = co_await socket.async_connect(*endpoint, kAwait);
    if (error) co_return Error{"connection refused: " + error.message()};
    RawConnection raw;
    boost::system::error_code ignored;
    raw.local_address = endpoint_address(socket.local_endpoint(ignored));
    // The remote address is the dialed address with its /p2p part removed, not the endpoint read
    // from the socket.
    raw.remote_address = address.without_peer_id();
    raw.stream = std::make_unique<TcpStream>(std::move(socket));
    co_return raw;
  }

  Result<std::unique_ptr<Listener>> listen(const Multiaddr& address) override {
    auto endpoint = tcp_endpoint(address);
    if (!endpoint) return Error{"address not supported by tcp: " + address.to_string()};
    boost::system::error_code error;
    tcp::acceptor acceptor(executor_);
    acceptor.open(endpoint->protocol(), error);
    // reuse_address lets the port be bound again while old connections on it are still in
    // TIME_WAIT. The steps stop at the first error.
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(*endpoint, error);
    // Up to 1024 connections may wait in the kernel queue before accept takes them.
    if (!error) acceptor.listen(1024, error);
    if (error) return Error{"listening failed: " + error.message()};
    return std::unique_ptr<Listener>(std::make_unique<TcpListener>(executor_, std::move(acceptor)));
  }

 private:
  asio::any_io_executor executor_;
};

}  // namespace

// A trailing /p2p is ignored. What remains must be exactly an ip4 or ip6 component followed by a
// tcp component.
bool is_plain_tcp_address(const Multiaddr& address) {
  const auto& parts = address.components();
  std::size_t size = parts.size();
  if (size >= 1 && parts.back().protocol == MultiaddrProtocol::p2p) --size;
  return size == 2 &&
         (parts[0].protocol == MultiaddrProtocol::ip4 ||
          parts[0].protocol == MultiaddrProtocol::ip6) &&
         parts[1].protocol == MultiaddrProtocol::tcp;
}

std::unique_ptr<Transport> make_tcp_transport(asio::any_io_executor executor) {
  return std::make_unique<TcpTransport>(std::move(executor));
}

// Wraps an already connected socket, with no_delay set as for any TcpStream.
ByteStreamPtr make_tcp_stream(tcp::socket socket) {
  return std::make_unique<TcpStream>(std::move(socket));
}

}  // namespace qv::p2p
