// The TCP listener when the process has no file descriptor left: accepts fail, the listener
// waits between its retries instead of spinning, and once descriptors are free again it accepts
// the connection that waited in the queue. The shortage is made with a low RLIMIT_NOFILE in this
// test's own process and undone before the test ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <vector>

#include "p2p/tcp_transport.h"

namespace qv::p2p {
namespace {

using namespace std::chrono_literals;

std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Takes every descriptor the process may still open, under a limit lowered to a few more than
// are open now; gives them back, and the limit, when it goes away.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int next_free = ::dup(0);
    ::close(next_free);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(next_free + 4);
    active_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    for (int fd; active_ && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
      taken_.push_back(fd);
    }
  }
  ~DescriptorShortage() { end(); }
  void end() {
    for (int fd : taken_) ::close(fd);
    taken_.clear();
    if (active_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    active_ = false;
  }
  bool active() const { return active_ && ::dup(0) < 0 && errno == EMFILE; }

 private:
  rlimit saved_{};
  bool active_ = false;
  std::vector<int> taken_;
};

TEST(AcceptBackoff, OutOfDescriptorsTheListenerWaitsAndLaterAcceptsTheQueuedConnection) {
  boost::asio::io_context io;
  auto transport = make_tcp_transport(io.get_executor());
  auto listener = transport->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
  ASSERT_TRUE(listener.ok()) << listener.error();
  const auto port =
      static_cast<unsigned short>(std::stoi((*listener)->local_address().components()[1].value));

  // Connected before the shortage: the kernel completes it, and it waits in the listen queue.
  boost::asio::ip::tcp::socket client(io);
  client.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  const unsigned short client_port = client.local_endpoint().port();

  std::optional<Result<RawConnection>> accepted;
  DescriptorShortage shortage;
  ASSERT_TRUE(shortage.active());
  auto accept_once = [&]() -> Task<void> { accepted.emplace(co_await (*listener)->accept()); };
  boost::asio::co_spawn(io, accept_once(), boost::asio::detached);

  // A second of failing accepts costs the listener next to no processor time.
  const auto cpu_before = thread_cpu_time();
  io.run_for(1s);
  const auto cpu_used = thread_cpu_time() - cpu_before;
  EXPECT_FALSE(accepted.has_value());
  EXPECT_LT(cpu_used, 100ms) << "the accept loop spun";

  shortage.end();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!accepted && std::chrono::steady_clock::now() < deadline) io.run_for(50ms);
  ASSERT_TRUE(accepted.has_value());
  ASSERT_TRUE(accepted->ok()) << accepted->error();
  EXPECT_EQ((*accepted)->remote_address.components()[1].value, std::to_string(client_port));
  (*listener)->close();
}

}  // namespace
}  // namespace qv::p2p
