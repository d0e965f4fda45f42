// Gossip between two of our nodes on loopback (TCP, Noise, yamux, gossipsub with the node's
// settings), beside two js-libp2p nodes in the same run (tests/interop/bench_gossip.mjs):
// messages per second for a burst, and publish-to-delivery latency (median, 99th percentile)
// for messages sent one at a time. Each node runs its own network thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "network_thread.h"
#include "p2p/gossipsub.h"
#include "p2p/host.h"

namespace {

using namespace qv::p2p;
using testing::NetworkThread;
using namespace std::chrono_literals;
constexpr std::size_t kPayloadSize = 256;

// Posts `work` to the host's swarm executor and blocks the caller on the future until it has run,
// then returns its value (or nothing for void work). The posted lambda captures the promise and
// `work` by reference, which holds only because the caller stays blocked in `future.get()` until
// the lambda has finished.
template <typename Work>
auto on_strand(Host& host, Work work) {
  using Value = decltype(work());
  std::promise<Value> promise;
  auto future = promise.get_future();
  boost::asio::post(host.swarm()->executor(), [&] {
    if constexpr (std::is_void_v<Value>) {
      work();
      promise.set_value();
    } else {
      promise.set_value(work());
    }
  });
  return future.get();
}

// `network` is declared first, so its thread exists before `host` is created on its executor and
// is destroyed only after the host is gone.
struct Node {
  NetworkThread network;
  std::unique_ptr<Host> host;
  std::shared_ptr<Gossipsub> gossip;

  Node() {
    HostConfig config;
    config.listen_addresses = {"/ip4/127.0.0.1/tcp/0"};
    host = Host::create(network.executor(), Keypair::generate(), config).value();
    // Gossipsub is created and subscribed on the host's strand, and the resulting pointer is
    // handed back through `on_strand`.
    gossip = on_strand(*host, [&] {
      GossipsubConfig gossip_config;
      gossip_config.history_length = 20;
      gossip_config.fanout_ttl = 30s;
      gossip_config.duplicate_cache_time = 120s;
      // The message id is the whole payload, so two publishes with equal bytes count as the same
      // message; `payload()` makes every message distinct by embedding a tag, an index and the
      // time.
      gossip_config.message_id = [](const GossipWireMessage& message) { return message.data; };
      auto made = Gossipsub::create(host->swarm(), gossip_config, host->event_sink());
      made->subscribe("Validators");
      return made;
    });
  }
  // Gossipsub is shut down on the strand first, then the host itself.
  ~Node() {
    on_strand(*host, [&] { gossip->shutdown(); });
    host->shutdown();
  }
};

// Builds a message of kPayloadSize bytes, for example "burst12:987654321:" followed by dots.
// `snprintf` puts its terminating NUL at `data[written]`, and the next line overwrites that NUL
// with '.', so the payload holds no zero byte.
Bytes payload(const char* tag, std::uint64_t index) {
  Bytes data(kPayloadSize, '.');
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const int written =
      std::snprintf(reinterpret_cast<char*>(data.data()), data.size(), "%s%llu:%lld:", tag,
                    static_cast<unsigned long long>(index), static_cast<long long>(now));
  data[static_cast<std::size_t>(written)] = '.';
  return data;
}

// Where the benchmark waits for events without spinning: the queue wakes it.
NetworkThread& consumer() {
  // One consumer thread is shared by every drain; it is made on the first call and lives until the
  // program exits.
  static NetworkThread thread;
  return thread;
}

// Takes events until `count` gossip messages have arrived, or `limit` has passed.
std::size_t drain_messages(Host& host, std::size_t count, std::chrono::milliseconds limit) {
  std::size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (seen < count) {
    if (auto event = host.try_next_event()) {
      if (std::holds_alternative<GossipMessageReceived>(*event)) ++seen;
      continue;
    }
    auto next =
        boost::asio::co_spawn(consumer().executor(), host.next_event(), boost::asio::use_future);
    if (next.wait_until(deadline) != std::future_status::ready) break;
    if (std::holds_alternative<GossipMessageReceived>(next.get())) ++seen;
  }
  return seen;
}

// Dials b's first listen address with b's peer id appended, then polls both hosts every 1 ms until
// each has seen a GossipSubscription event. It returns after 10 s even if one side saw none.
void connect(Node& a, Node& b) {
  a.host->dial(b.host->listen_addresses().front().with(MultiaddrProtocol::p2p,
                                                       b.host->local_peer_id().to_text()));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool a_sees = false, b_sees = false;
  while ((!a_sees || !b_sees) && std::chrono::steady_clock::now() < deadline) {
    if (auto event = a.host->try_next_event())
      a_sees |= std::holds_alternative<GossipSubscription>(*event);
    if (auto event = b.host->try_next_event())
      b_sees |= std::holds_alternative<GossipSubscription>(*event);
    std::this_thread::sleep_for(1ms);
  }
}

// With Iterations(1) the body runs once on fresh nodes, and the counters report the figures of
// that run.
void BM_GossipOursToOurs(benchmark::State& state) {
  const auto burst = static_cast<std::size_t>(state.range(0));
  const std::size_t samples = 500;
  double rate = 0, median = 0, p99 = 0;
  std::uint64_t round = 0;
  for (auto _ : state) {
    Node a, b;
    connect(a, b);
    ++round;
    // Rate: a burst published from a's strand in one go, timed to the last arrival at b.
    const auto started = std::chrono::steady_clock::now();
    // The whole burst is published inside one strand task, so the strand runs no other handler
    // between the publishes.
    on_strand(*a.host, [&] {
      for (std::size_t i = 0; i < burst; ++i) {
        auto id = a.gossip->publish("Validators", payload("burst", round * burst + i));
        benchmark::DoNotOptimize(id);
      }
    });
    const std::size_t arrived = drain_messages(*b.host, burst, 60s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The run is marked skipped but goes on, and the rate is still computed from what arrived.
    if (arrived < burst) state.SkipWithError("messages were lost");
    rate = static_cast<double>(arrived) / seconds;

    // Latency: one message at a time, from the publish call to the event at b.
    std::vector<double> latencies;
    for (std::size_t i = 0; i < samples; ++i) {
      const auto sent = std::chrono::steady_clock::now();
      on_strand(*a.host, [&] {
        auto id = a.gossip->publish("Validators", payload("latency", round * samples + i));
        benchmark::DoNotOptimize(id);
      });
      // A lost message ends the sampling, and the percentiles come from the samples gathered so
      // far.
      if (drain_messages(*b.host, 1, 5s) != 1) break;
      latencies.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent)
              .count());
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
      // For an even count the median is the upper middle value; with 500 samples it is index 250,
      // and the 99th percentile is index 500*99/100 = 495.
      median = latencies[latencies.size() / 2];
      p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
  }
  state.counters["msgs_per_s"] = rate;
  state.counters["latency_median_us"] = median;
  state.counters["latency_p99_us"] = p99;
}
BENCHMARK(BM_GossipOursToOurs)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Goes up three levels from this source's path (bench/p2p → bench → the root), then into
// tests/interop. This relies on `__FILE__` naming the path the source was compiled from.
std::filesystem::path interop_dir() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "tests" /
         "interop";
}

void BM_GossipJsToJs(benchmark::State& state) {
  const auto burst = state.range(0);
  nlohmann::json figures;
  for (auto _ : state) {
    // Arguments for the script are the burst size, 500 latency samples and the payload size, so
    // the js nodes send the same amount as ours.
    const std::string command = "cd '" + interop_dir().string() + "' && node bench_gossip.mjs " +
                                std::to_string(burst) + " 500 " + std::to_string(kPayloadSize);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
      state.SkipWithError("node could not be started");
      return;
    }
    std::string output;
    char chunk[512];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
    if (pclose(pipe) != 0) {
      state.SkipWithError("the js benchmark failed (are the interop packages installed?)");
      return;
    }
    // Because parsing does not throw here, output that is not valid JSON yields a value that is
    // not an object, which the check below reports.
    figures = nlohmann::json::parse(output, nullptr, false);
  }
  if (!figures.is_object()) {
    state.SkipWithError("the js benchmark printed no figures");
    return;
  }
  // The script's JSON must carry the keys rate, median_us and p99_us.
  state.counters["msgs_per_s"] = figures["rate"].get<double>();
  state.counters["latency_median_us"] = figures["median_us"].get<double>();
  state.counters["latency_p99_us"] = figures["p99_us"].get<double>();
}
BENCHMARK(BM_GossipJsToJs)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
