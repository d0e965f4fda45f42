// The single-instance lock and hand-over socket: the first start holds the lock, a second start
// hands over its arguments and folder and is told to end, the folder and socket are user-only.
// Bytes that are not UTF-8 still hand over; a peer that drips its message is cut off at the
// deadline and holds up no other start.
#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace qv::shell {
namespace {

using namespace std::chrono_literals;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ =
        std::filesystem::temp_directory_path() / ("qv-instance-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(runtime_); }
  std::filesystem::path runtime_;
};

// Starts a first instance, hands a second start's arguments over to it, and checks that the
// folder and the socket under `runtime` are user-only.
void expect_hand_over(const std::filesystem::path& runtime, const std::string& identifier) {
  SingleInstance first;
  auto role = first.acquire(identifier, {{"/bin/q"}, "/first"});
  ASSERT_TRUE(role.ok()) << role.error();
  EXPECT_EQ(role.value(), SingleInstance::Role::primary);

  std::thread second_start([&identifier] {
    SingleInstance second;
    auto second_role = second.acquire(identifier, {{"/bin/q", "a b", "\"x\""}, "/second"});
    ASSERT_TRUE(second_role.ok()) << second_role.error();
    EXPECT_EQ(second_role.value(), SingleInstance::Role::handed_over);
  });
  pollfd ready{first.listen_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 5000), 1);
  const auto message = first.take_message();
  second_start.join();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->args, (std::vector<std::string>{"/bin/q", "a b", "\"x\""}));
  EXPECT_EQ(message->cwd, "/second");

  struct stat info {};
  ASSERT_EQ(::stat((runtime / "quorvelane").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((runtime / "quorvelane" / (identifier + ".sock")).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 077, 0u);
}

TEST_F(SingleInstanceTest, SecondStartHandsOverItsArgumentsAndFolder) {
  expect_hand_over(runtime_, "qv-test-app");
}

TEST_F(SingleInstanceTest, ARuntimeFolderDeeperThanASocketPathStillWorks) {
  // A socket path is limited to 107 bytes; a deep checkout or home can easily pass that.
  const std::filesystem::path deep = runtime_ / std::string(60, 'd') / std::string(60, 'e');
  std::filesystem::create_directories(deep);
  ::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
  ASSERT_GT((deep / "quorvelane" / "qv-test-deep.sock").string().size(), 108u);
  expect_hand_over(deep, "qv-test-deep");
}

TEST_F(SingleInstanceTest, LockIsFreedWhenTheFirstInstanceEnds) {
  {
    SingleInstance first;
    ASSERT_EQ(first.acquire("qv-test-free", {{}, "/"}).value(), SingleInstance::Role::primary);
  }
  SingleInstance again;
  ASSERT_EQ(again.acquire("qv-test-free", {{}, "/"}).value(), SingleInstance::Role::primary);
}

TEST_F(SingleInstanceTest, ReleasingLetsANewStartBeThePrimary) {
  // What a restart relies on: the old instance, still running, gives up lock and socket first.
  SingleInstance old_instance;
  ASSERT_EQ(old_instance.acquire("qv-test-restart", {{}, "/"}).value(),
            SingleInstance::Role::primary);
  old_instance.release();
  EXPECT_EQ(old_instance.listen_fd(), -1);
  SingleInstance restarted;
  ASSERT_EQ(restarted.acquire("qv-test-restart", {{}, "/"}).value(), SingleInstance::Role::primary);
}

TEST_F(SingleInstanceTest, AFolderOthersCanEnterIsRefused) {
  std::filesystem::create_directories(runtime_ / "quorvelane");
  ::chmod((runtime_ / "quorvelane").c_str(), 0777);
  SingleInstance instance;
  EXPECT_FALSE(instance.acquire("qv-test-open", {{}, "/"}).ok());
}

// Hands `sent` over from a second start to `first` through the socket; what arrives.
std::optional<InstanceMessage> hand_over(SingleInstance& first, const std::string& identifier,
                                         const InstanceMessage& sent) {
  std::thread second_start([&] {
    SingleInstance second;
    auto role = second.acquire(identifier, sent);
    ASSERT_TRUE(role.ok()) << role.error();
    EXPECT_EQ(role.value(), SingleInstance::Role::handed_over);
  });
  pollfd ready{first.listen_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 15'000), 1);
  auto message = first.take_message();
  second_start.join();
  return message;
}

TEST_F(SingleInstanceTest, BytesThatAreNotUtf8StillHandOverAsReplacementCharacters) {
  struct Case {
    const char* name;
    InstanceMessage sent;
    InstanceMessage received;
  };
  const std::string replacement = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"argument",
       {{"/bin/q", "\xff", "caf\xc3\xa9"}, "/home"},
       {{"/bin/q", replacement, "caf\xc3\xa9"}, "/home"}},
      {"Latin-1 folder", {{"/bin/q"}, "/home/caf\xe9"}, {{"/bin/q"}, "/home/caf" + replacement}},
      {"cut-off sequence", {{"\xe2\x82"}, "/"}, {{replacement}, "/"}},
  };
  SingleInstance first;
  ASSERT_EQ(first.acquire("qv-test-bytes", {{}, "/"}).value(), SingleInstance::Role::primary);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message = hand_over(first, "qv-test-bytes", c.sent);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->args, c.received.args);
    EXPECT_EQ(message->cwd, c.received.cwd);
  }
}

// A peer of this user that sends the start of a message one byte every 1.5 s and never ends it.
class DrippingPeer {
 public:
  explicit DrippingPeer(const std::filesystem::path& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    thread_ = std::thread([this] {
      const std::string text = R"({"args":["/bin/q"],"cwd":"/a-folder-that-takes-long"})";
      std::unique_lock lock(mutex_);
      for (char byte : text) {
        if (::send(fd_, &byte, 1, MSG_NOSIGNAL) != 1) return;  // cut off
        if (wake_.wait_for(lock, 1500ms, [this] { return stop_; })) return;
      }
    });
  }
  ~DrippingPeer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    ::close(fd_);
  }
  bool connected() const { return connected_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

TEST_F(SingleInstanceTest, ADrippingPeerIsCutOffAtTheDeadlineAndTheNextStartHandsOver) {
  SingleInstance first;
  ASSERT_EQ(first.acquire("qv-test-drip", {{}, "/"}).value(), SingleInstance::Role::primary);
  DrippingPeer peer(runtime_ / "quorvelane" / "qv-test-drip.sock");
  ASSERT_TRUE(peer.connected());

  // The whole message would take over a minute at its pace; the read gives up at its deadline.
  pollfd ready{first.listen_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 15'000), 1);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(first.take_message());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  const auto message = hand_over(first, "qv-test-drip", {{"/bin/q", "next"}, "/next"});
  ASSERT_TRUE(message);
  EXPECT_EQ(message->args, (std::vector<std::string>{"/bin/q", "next"}));
  EXPECT_EQ(message->cwd, "/next");
}

TEST_F(SingleInstanceTest, ReadersWithoutBlockingLetAGoodStartPassADrippingOne) {
  // The shell's way: every hand-over read as its bytes arrive, side by side, each to its deadline.
  SingleInstance first;
  ASSERT_EQ(first.acquire("qv-test-side", {{}, "/"}).value(), SingleInstance::Role::primary);
  DrippingPeer peer(runtime_ / "quorvelane" / "qv-test-side.sock");
  ASSERT_TRUE(peer.connected());
  pollfd ready{first.listen_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 15'000), 1);
  std::unique_ptr<HandOverReader> dripping = first.accept_hand_over();
  ASSERT_TRUE(dripping);
  EXPECT_EQ(dripping->read_available(), HandOverReader::Progress::reading);

  std::thread second_start([] {
    SingleInstance second;
    EXPECT_EQ(second.acquire("qv-test-side", {{"/bin/q", "good"}, "/good"}).value(),
              SingleInstance::Role::handed_over);
  });
  ASSERT_EQ(::poll(&ready, 1, 15'000), 1);
  std::unique_ptr<HandOverReader> good = first.accept_hand_over();
  ASSERT_TRUE(good);
  while (good->read_available() == HandOverReader::Progress::reading) {
    pollfd data{good->fd(), POLLIN, 0};
    ::poll(&data, 1, 15'000);
  }
  second_start.join();
  const auto message = good->message();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->args, (std::vector<std::string>{"/bin/q", "good"}));

  // The dripping one, still unfinished, ends with nothing once its deadline is past.
  while (dripping->read_available() == HandOverReader::Progress::reading) {
    const auto left = dripping->deadline() - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(left, 1ms));
  }
  EXPECT_FALSE(dripping->message());
}

TEST(InstanceMessages, RoundTripAndRefuseMalformedText) {
  const InstanceMessage message{{"a", "b\nc"}, "/d"};
  const auto decoded = decode_instance_message(encode_instance_message(message));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->args, message.args);
  EXPECT_EQ(decoded->cwd, message.cwd);
  for (const std::string bad :
       {"", "[]", R"({"args":[1],"cwd":"/"})", R"({"args":[]})", R"({"args":"a","cwd":"/"})"}) {
    EXPECT_FALSE(decode_instance_message(bad)) << bad;
  }
}

}  // namespace
}  // namespace qv::shell
