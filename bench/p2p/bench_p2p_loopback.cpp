// Loopback figures of our stack beside js-libp2p's, in the same run: one yamux stream over
// Noise on TCP (bytes per second) and request/response round trips one after another (round
// trips per second). Both sides of ours run on one network thread, as the two js nodes share
// one Node process. The js figures come from tests/interop/bench.mjs; they are skipped when
// node or the interop packages are missing.
#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "p2p/async.h"
#include "p2p/noise.h"
#include "p2p/request_response.h"
#include "p2p/swarm.h"
#include "p2p/tcp_transport.h"
#include "p2p/yamux.h"

namespace qv::p2p {
namespace {

// 256 MiB is sent per throughput iteration, and the same amount is passed to the js script.
constexpr std::size_t kStreamBytes = 256 * 1024 * 1024;
constexpr int kRoundTrips = 2000;
constexpr const char* kSinkProtocol = "/bench/sink/1";

// A single io_context runs on one thread. The work guard keeps `run()` from returning while the
// context is idle. The destructor releases the guard, stops the context and joins the thread.
// `context` must be declared before `thread`, because the thread starts running it as soon as it
// is constructed.
struct Network {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      context.get_executor()};
  std::thread thread{[this] { context.run(); }};
  ~Network() {
    work.reset();
    context.stop();
    thread.join();
  }
};

// Each swarm gets a fresh identity, and its Noise security uses that same keypair. Both swarms
// share the one network context.
std::shared_ptr<Swarm> make_swarm(Network& network) {
  Keypair identity = Keypair::generate();
  auto swarm = Swarm::create(network.context.get_executor(), identity);
  swarm->add_transport(make_tcp_transport(swarm->executor()));
  swarm->add_security(make_noise_security(identity));
  swarm->set_muxer(make_yamux_muxer());
  return swarm;
}

// Runs `task` on the swarm's strand and waits for its value.
template <typename T>
T run_on(const std::shared_ptr<Swarm>& swarm, Task<T> task) {
  std::promise<T> done;
  auto future = done.get_future();
  boost::asio::co_spawn(swarm->executor(), std::move(task),
                        [&done](std::exception_ptr error, T value) {
                          if (error) {
                            done.set_exception(error);
                          } else {
                            done.set_value(std::move(value));
                          }
                        });
  return future.get();
}

Multiaddr connect(const std::shared_ptr<Swarm>& dialer, const std::shared_ptr<Swarm>& listener) {
  std::promise<Multiaddr> bound;
  // Listens on port 0 on the listener's executor so the OS picks the port; the bound address is
  // read back and the listener's peer id is appended to it.
  boost::asio::post(listener->executor(), [&] {
    bound.set_value(listener->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()).value());
  });
  Multiaddr address =
      bound.get_future().get().with(MultiaddrProtocol::p2p, listener->local_peer_id().to_text());
  auto connected =
      run_on(dialer, [](std::shared_ptr<Swarm> swarm, Multiaddr address) -> Task<bool> {
        auto info = co_await swarm->dial(address);
        co_return info.ok();
      }(dialer, address));
  // A failed dial ends the whole process, because no figure could be measured without the
  // connection.
  if (!connected) std::abort();
  return address;
}

void BM_OursStreamThroughput(benchmark::State& state) {
  Network network;
  auto sender = make_swarm(network);
  auto sink = make_swarm(network);
  // The sink reads to the end and answers with the count it read.
  boost::asio::post(sink->executor(), [&] {
    sink->set_stream_handler(kSinkProtocol, [](MuxedStreamPtr stream, const ConnectionInfo&) {
      auto executor = stream->executor();
      // Each inbound stream gets its own detached coroutine. It reads 256 KiB at a time until an
      // error or a zero-length read, then writes its total as decimal text and closes its write
      // side.
      spawn_detached(executor, [](MuxedStreamPtr stream) -> Task<void> {
        Bytes buffer(256 * 1024);
        std::uint64_t total = 0;
        for (;;) {
          auto count = co_await stream->read_some(buffer);
          if (!count || *count == 0) break;
          total += *count;
        }
        std::string text = std::to_string(total);
        co_await stream->write(as_bytes(text));
        co_await stream->close_write();
      }(std::move(stream)));
    });
  });
  connect(sender, sink);
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    // Writes 256 chunks of 1 MiB and closes its write half so the sink sees the end, then reads
    // the sink's count back. Any failure returns 0, which cannot equal kStreamBytes and so marks
    // the run skipped.
    auto read =
        run_on(sender, [](std::shared_ptr<Swarm> swarm, PeerId peer) -> Task<std::uint64_t> {
          std::vector<std::string> protocols(1, kSinkProtocol);
          auto stream = co_await swarm->open_stream(peer, std::move(protocols));
          if (!stream) co_return 0;
          Bytes chunk(1024 * 1024, 1);
          for (std::size_t sent = 0; sent < kStreamBytes; sent += chunk.size()) {
            if (!co_await (*stream)->write(chunk)) co_return 0;
          }
          co_await (*stream)->close_write();
          auto answer = co_await read_to_end(**stream, 100);
          if (!answer) co_return 0;
          co_return std::stoull(std::string(answer->begin(), answer->end()));
        }(sender, sink->local_peer_id()));
    if (read != kStreamBytes) state.SkipWithError("the sink read a different count");
    // Manual time covers everything from opening the stream to receiving the answer; connection
    // setup happened before the loop and is left out.
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}

void BM_OursRequestRoundTrips(benchmark::State& state) {
  Network network;
  auto client = make_swarm(network);
  auto server = make_swarm(network);
  std::shared_ptr<RequestResponse> server_engine;
  std::shared_ptr<RequestResponse> client_engine;
  // The client sends the next request as soon as an answer arrives; the server answers at once.
  struct Loop {
    int left = 0;
    std::promise<bool> done;
  };
  auto loop = std::make_shared<Loop>();
  PeerId server_id = server->local_peer_id();
  std::promise<void> ready;
  boost::asio::post(server->executor(), [&] {
    // The server answers every InboundRequest at once with 100 bytes of value 3.
    server_engine = RequestResponse::create(server, {}, [&server_engine](SwarmEvent event) {
      if (auto* request = std::get_if<InboundRequest>(&event)) {
        server_engine->send_response(request->request, Bytes(100, 3));
      }
    });
    ready.set_value();
  });
  // Waiting here ensures the server engine exists before the client is set up and the two are
  // connected.
  ready.get_future().wait();
  std::promise<void> client_ready;
  boost::asio::post(client->executor(), [&] {
    client_engine =
        RequestResponse::create(client, {}, [&client_engine, loop, server_id](SwarmEvent event) {
          if (std::holds_alternative<ResponseReceived>(event)) {
            if (--loop->left == 0) {
              loop->done.set_value(true);
            } else {
              client_engine->send_request(server_id, Bytes(100, 2));
            }
          } else if (std::holds_alternative<OutboundFailure>(event)) {
            loop->done.set_value(false);
          }
        });
    client_ready.set_value();
  });
  client_ready.get_future().wait();
  connect(client, server);
  for (auto _ : state) {
    // A promise can be satisfied only once, so each iteration gets a new one, and `left` is reset
    // to kRoundTrips.
    loop->done = std::promise<bool>();
    loop->left = kRoundTrips;
    auto finished = loop->done.get_future();
    auto started = std::chrono::steady_clock::now();
    // Only the first request is posted from here; every following one is sent from the client
    // callback.
    boost::asio::post(client->executor(),
                      [&] { client_engine->send_request(server_id, Bytes(100, 2)); });
    if (!finished.get()) state.SkipWithError("a request failed");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
  // kIsRate divides the total round trips by the measured time, for example 3 × 2000 round trips
  // over 1.5 s gives 4000 per second.
  state.counters["round_trips_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kRoundTrips), benchmark::Counter::kIsRate);
}

// Runs bench.mjs once and gives its JSON; null when it could not run.
nlohmann::json run_js(const std::string& mode, std::uint64_t amount) {
  // Returns null when node_modules is missing or the pipe cannot be opened. Otherwise the script
  // runs under a 120 s timeout with stderr discarded, and its exit status is not checked.
  auto folder = std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "tests" / "interop";
  if (!std::filesystem::exists(folder / "node_modules")) return nullptr;
  std::string command = "cd '" + folder.string() + "' && timeout 120 node bench.mjs " + mode + " " +
                        std::to_string(amount) + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return nullptr;
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  pclose(pipe);
  // Unparseable output yields a value that is not an object, so callers treat it the same as a
  // script that could not run.
  return nlohmann::json::parse(output, nullptr, false);
}

void BM_JsStreamThroughput(benchmark::State& state) {
  for (auto _ : state) {
    auto result = run_js("throughput", kStreamBytes);
    if (!result.is_object()) {
      state.SkipWithError("node or the interop packages are not installed");
      return;
    }
    // The iteration time is the duration the script itself reports, so starting the Node process
    // is not counted.
    state.SetIterationTime(result["seconds"].get<double>());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}

void BM_JsRequestRoundTrips(benchmark::State& state) {
  for (auto _ : state) {
    auto result = run_js("roundtrips", kRoundTrips);
    if (!result.is_object()) {
      state.SkipWithError("node or the interop packages are not installed");
      return;
    }
    state.SetIterationTime(result["seconds"].get<double>());
  }
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
  state.counters["round_trips_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kRoundTrips), benchmark::Counter::kIsRate);
}

// Ours and js are registered side by side for each measure, each with three manually timed
// iterations.
BENCHMARK(BM_OursStreamThroughput)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsStreamThroughput)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursRequestRoundTrips)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsRequestRoundTrips)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::p2p

BENCHMARK_MAIN();
