// A joining node flooded with gossip blocks from one peer: the node dials its relay, sends the
// handshake and waits for an answer that never comes, so every block it receives goes to the
// pending blocks. The relay, a separate process (this program started again with --flooder, so
// that its memory is not counted), publishes 200 MB of distinct 30 KB blocks on "Validators".
// Reports the node's resident memory before the flood (connected, handshake sent), its peak during
// it and what stays after it (counters baseline_mib, peak_growth_mib, final_growth_mib; the goal is
// a peak growth under 64 MiB), with the blocks and bytes the node took.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "chain/json_writer.h"
#include "chain/keypair.h"
#include "chain/wallet_key.h"
#include "network_thread.h"
#include "node/connection_events.h"
#include "node/event_loop.h"
#include "node/swarm_network.h"
#include "node/swarm_setup.h"
#include "p2p/gossipsub.h"
#include "p2p/host.h"
#include "store/database.h"
#include "wire/messages.h"
#include "wire/relay_records.h"

namespace {

using namespace std::chrono_literals;
using qv::p2p::testing::NetworkThread;
using namespace qv;

constexpr std::size_t kFloodBytes = 200'000'000;
constexpr std::size_t kBlockBytes = 30'000;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return 0;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// --flooder: the relay. Prints its address, waits for the node's subscription and a line on its
// input, publishes the
// blocks (paced, so that its own send queue never drops them), prints "published", and ends
// when its input closes.
int run_flooder() {
  NetworkThread network;
  p2p::HostConfig config;
  config.behaviours = {p2p::HostBehaviour::gossipsub, p2p::HostBehaviour::request_response,
                       p2p::HostBehaviour::ping};
  config.gossipsub = node::node_gossipsub_config();
  config.gossip_topics = {node::kGossipTopic};
  config.request_response.protocol = node::kRequestProtocol;
  config.listen_addresses = {"/ip4/127.0.0.1/tcp/0"};
  auto host = p2p::Host::create(network.executor(), p2p::Keypair::generate(), config).value();
  std::printf("%s/p2p/%s\n", host->listen_addresses().front().to_string().c_str(),
              host->local_peer_id().to_text().c_str());
  std::fflush(stdout);

  bool subscribed = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!subscribed && std::chrono::steady_clock::now() < deadline) {
    auto event = host->try_next_event();
    if (!event) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    subscribed = std::holds_alternative<p2p::GossipSubscription>(*event);
  }
  if (!subscribed) return 1;
  // The node measures its memory before the flood, then says "go".
  char go[8];
  if (::read(STDIN_FILENO, go, sizeof go) <= 0) return 1;

  const chain::PeerId self = node::to_chain_peer_id(host->local_peer_id()).value();
  chain::BlockMessage message;
  message.block.header.validator = self;
  message.block.header.relay = self;
  message.next_leader = self;
  message.block.header.previous = "This Is The Genesis Block";
  std::size_t published = 0;
  for (std::size_t number = 1; published < kFloodBytes; ++number) {
    message.block.header.number = static_cast<std::int64_t>(number);
    message.block.header.hash = std::to_string(number) + std::string(kBlockBytes, 'f');
    const std::string json = wire::write_gossip_message_json(wire::GossipMessage{message});
    std::promise<bool> sent;
    boost::asio::post(host->swarm()->executor(), [&] {
      sent.set_value(host->gossipsub()
                         ->publish(node::kGossipTopic, p2p::Bytes(json.begin(), json.end()))
                         .ok());
    });
    if (sent.get_future().get()) published += json.size();
    while (host->try_next_event()) {
    }
    std::this_thread::sleep_for(200us);
  }
  std::printf("published %zu\n", published);
  std::fflush(stdout);
  char ignored[64];
  while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
  }
  host->shutdown();
  return 0;
}

class QuietSink final : public EventSink, public LogSink {
 public:
  Status emit(std::string_view, std::string) override { return {}; }
  void write_log(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

class SystemClock final : public consensus::Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
};

class FixedRandom final : public consensus::RandomSource {
 public:
  std::int64_t uniform_int(std::int64_t low, std::int64_t) override { return low; }
};

std::string self_path() {
  char path[4096];
  const ssize_t size = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return size > 0 ? std::string(path, static_cast<std::size_t>(size)) : std::string();
}

void BM_JoiningNodeUnderGossipFlood(benchmark::State& state) {
  for (auto _ : state) {
    // The relay process, with a pipe each way.
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return state.SkipWithError("pipe");
    const std::string program = self_path();
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(to_child[0], STDIN_FILENO);
      ::dup2(from_child[1], STDOUT_FILENO);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::execl(program.c_str(), program.c_str(), "--flooder", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    std::FILE* child_output = ::fdopen(from_child[0], "r");
    char line[512];
    if (!std::fgets(line, sizeof line, child_output)) return state.SkipWithError("no relay");
    std::string relay_address(line);
    relay_address.erase(relay_address.find_last_not_of("\r\n") + 1);

    // The joining node: its swarm, an in-memory store holding the dialled relay, the event loop.
    NetworkThread network;
    auto swarm = node::create_swarm(network.executor()).value();
    node::SwarmNetwork node_network(*swarm.first);
    store::Database database = store::open_memory_database();
    const chain::GeneratedKeypair relay_wallet = chain::generate_keypair();
    const chain::Relay relay{std::nullopt, chain::WalletKey(relay_wallet.public_key).to_text(),
                             relay_address};
    (void)database.collection(node::kRelaysInUseCollection)
        .insert_one(store::Document::copy_of(*wire::relay_to_document(relay)));
    const chain::GeneratedKeypair own = chain::generate_keypair();
    const consensus::NodeIdentity identity{
        chain::WalletKey(own.public_key), node::to_chain_peer_id(swarm.second).value(), own.phrase};
    QuietSink sink;
    SystemClock clock;
    FixedRandom random;
    node::EventLoopWorld world{database, sink, sink, clock, random, [] { return Status{}; }};

    std::atomic<std::size_t> blocks{0}, bytes{0};
    std::string exit_reason;
    node_network.dial(relay_address);
    std::thread loop([&] {
      node::run_event_loop(
          [&] {
            node::NodeSwarmEvent event = node_network.next_event();
            if (auto* behaviour = std::get_if<node::NodeBehaviourEvent>(&event)) {
              if (auto* gossip = std::get_if<node::GossipsubEvent>(behaviour)) {
                if (auto* message = std::get_if<p2p::GossipMessageReceived>(gossip)) {
                  ++blocks;
                  bytes += message->data.size();
                }
              }
            }
            return event;
          },
          node_network, world, identity, exit_reason);
    });

    std::this_thread::sleep_for(500ms);
    const long baseline = status_kib("VmRSS");
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // peak RSS starts again from here
    if (::write(to_child[1], "go\n", 3) != 3) return state.SkipWithError("relay gone");
    long sampled_peak = baseline;
    std::atomic<bool> published{false};
    std::thread reader([&] {
      if (std::fgets(line, sizeof line, child_output)) published = true;
    });
    std::size_t last_blocks = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    const auto give_up = std::chrono::steady_clock::now() + 300s;
    while (std::chrono::steady_clock::now() < give_up) {
      sampled_peak = std::max(sampled_peak, status_kib("VmRSS"));
      std::this_thread::sleep_for(5ms);
      if (blocks != last_blocks) {
        last_blocks = blocks;
        quiet_since = std::chrono::steady_clock::now();
      } else if (published && std::chrono::steady_clock::now() - quiet_since > 2s) {
        break;
      }
    }
    const long final_rss = status_kib("VmRSS");
    const long peak = std::max(sampled_peak, status_kib("VmHWM"));

    ::close(to_child[1]);  // the relay ends; the node has no relay left and its loop ends
    reader.join();
    loop.join();
    std::fclose(child_output);
    int status = 0;
    ::waitpid(child, &status, 0);
    swarm.first->shutdown();

    state.counters["baseline_mib"] = mib(baseline);
    state.counters["peak_growth_mib"] = mib(peak - baseline);
    state.counters["final_growth_mib"] = mib(final_rss - baseline);
    state.counters["blocks_received"] = static_cast<double>(blocks.load());
    state.counters["mb_received"] = static_cast<double>(bytes.load()) / 1e6;
    std::size_t dropped_lines = 0;
    for (const auto& logged : sink.lines) dropped_lines += logged.rfind("Too many blocks", 0) == 0;
    state.counters["overflow_log_lines"] = static_cast<double>(dropped_lines);
  }
}
BENCHMARK(BM_JoiningNodeUnderGossipFlood)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--flooder") == 0) return run_flooder();
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
