// The single-instance lock and hand-over socket: the first start holds the lock, a second start
// hands over its arguments and folder and is told to end, the folder and socket are user-only.
#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace qv::shell {
namespace {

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
