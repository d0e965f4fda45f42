// A node flooded with gossip from one peer, its relay: a separate process (this program started
// again with --flooder, so that its memory is not counted). Three floods:
// - blocks: the node dials its relay, sends the handshake and waits for an answer that never
//   comes, so every block it receives goes to the pending blocks; the relay publishes 200 MB of
//   distinct 30 KB blocks on "Validators".
// - transfers: the relay answers the handshake (not the first node, not alone), so the node holds
//   the chain, and publishes 15,000 distinct signed transfers from one funded wallet: more than
//   the mempool takes.
// - sync_messages: the same joining, then 15,000 distinct validators' SyncMessages: more than the
//   validator set takes.
// The transfers and SyncMessages go out in batches; the relay sends the next batch once the node
// has taken the last one, so that what is measured is what the node keeps, not a queue.
// Reports the node's resident memory before the flood (connected, handshake handled), its peak
// during it and what stays after it (counters baseline_mib, peak_growth_mib, final_growth_mib; the
// goal is a peak growth under 64 MiB), the growth of its database file and of its write-ahead log
// (db_growth_mib, wal_growth_mib; the log is reused after each checkpoint and kept under the
// store's journal size limit), and what the node took.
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
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "chain/crypto.h"
#include "chain/json_writer.h"
#include "chain/keypair.h"
#include "chain/wallet_key.h"
#include "consensus/gossip_transactions.h"
#include "consensus/membership.h"
#include "consensus/receipts.h"
#include "consensus/synced_validators.h"
#include "consensus/wallets.h"
#include "network_thread.h"
#include "node/connection_events.h"
#include "node/event_loop.h"
#include "node/swarm_network.h"
#include "node/swarm_setup.h"
#include "p2p/gossipsub.h"
#include "p2p/host.h"
#include "store/database.h"
#include "wire/envelopes.h"
#include "wire/messages.h"
#include "wire/relay_records.h"

namespace {

using namespace std::chrono_literals;
using qv::p2p::testing::NetworkThread;
using namespace qv;

constexpr std::size_t kFloodBytes = 200'000'000;
constexpr std::size_t kBlockBytes = 30'000;
constexpr std::size_t kFloodMessages = 15'000;  // transfers or SyncMessages
constexpr std::size_t kBatch = 250;

enum class Flood { blocks, transfers, sync_messages };

const char* flood_name(Flood flood) {
  switch (flood) {
    case Flood::blocks:
      return "blocks";
    case Flood::transfers:
      return "transfers";
    case Flood::sync_messages:
      return "sync_messages";
  }
  return "";
}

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

// Publishes on the topic from the host's strand; whether the host took it.
bool publish(p2p::Host& host, const std::string& json) {
  std::promise<bool> sent;
  boost::asio::post(host.swarm()->executor(), [&] {
    sent.set_value(
        host.gossipsub()->publish(node::kGossipTopic, p2p::Bytes(json.begin(), json.end())).ok());
  });
  return sent.get_future().get();
}

// Answers a handshake request: not the first node, not alone.
void answer_handshake(p2p::Host& host, const p2p::InboundRequest& request) {
  wire::Handshake answer{"relay-wallet", wire::FirstNode::No, false, "ok"};
  std::string json;
  wire::write_handshake_json(answer, json);
  p2p::Bytes envelope;
  wire::write_response_envelope_cbor(json, envelope);
  host.send_response(request.request, std::move(envelope));
}

// The n-th message of a transfer or SyncMessage flood.
std::string flood_message(Flood flood, std::size_t n, const chain::Ed25519PrivateKey& sender,
                          const std::string& sender_text) {
  if (flood == Flood::transfers) {
    chain::Transaction transfer;
    transfer.data.from = sender_text;
    transfer.data.to = chain::WalletKey(chain::ed25519_public_key(sender));
    transfer.data.value = chain::Amount::from_text("0.000001").value();
    transfer.data.fee = chain::Amount::from_text("0.00000001").value();
    transfer.data.salt = static_cast<std::int32_t>(n);
    transfer.hash = chain::sha256_hex(chain::write_trx_data_json(transfer.data));
    transfer.sign = chain::Sign{chain::Signature(chain::ed25519_sign(sender, transfer.hash)),
                                chain::WalletKey(chain::ed25519_public_key(sender))};
    return wire::write_gossip_message_json(wire::GossipMessage{transfer});
  }
  std::vector<std::uint8_t> multihash{0x12, 0x20};
  const chain::Sha256Digest digest = chain::sha256("validator " + std::to_string(n));
  multihash.insert(multihash.end(), digest.begin(), digest.end());
  wire::VSync record{chain::PeerId::from_bytes(multihash).value(),
                     "joined",
                     chain::WalletKey(chain::ed25519_public_key(sender)),
                     0,
                     "127.0.0.1",
                     "2024-01-05 09:03:07 UTC"};
  return wire::write_gossip_message_json(wire::GossipMessage{record});
}

// --flooder KIND [PHRASE]: the relay. Prints its address, waits for the node's subscription (and,
// but for the block flood, answers its handshake), waits for a line on its input, publishes,
// prints "published", and ends when its input closes. The transfer and SyncMessage floods wait for
// a line on the input after each batch.
int run_flooder(Flood flood, const std::string& phrase) {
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
  bool answered = flood == Flood::blocks;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!(subscribed && answered) && std::chrono::steady_clock::now() < deadline) {
    auto event = host->try_next_event();
    if (!event) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (std::holds_alternative<p2p::GossipSubscription>(*event)) subscribed = true;
    if (auto* request = std::get_if<p2p::InboundRequest>(&*event); request && !answered) {
      answer_handshake(*host, *request);
      answered = true;
    }
  }
  if (!subscribed || !answered) return 1;
  // The node measures its memory before the flood, then says "go".
  char go[8];
  if (::read(STDIN_FILENO, go, sizeof go) <= 0) return 1;

  std::size_t published = 0;
  if (flood == Flood::blocks) {
    const chain::PeerId self = node::to_chain_peer_id(host->local_peer_id()).value();
    chain::BlockMessage message;
    message.block.header.validator = self;
    message.block.header.relay = self;
    message.next_leader = self;
    message.block.header.previous = "This Is The Genesis Block";
    for (std::size_t number = 1; published < kFloodBytes; ++number) {
      message.block.header.number = static_cast<std::int64_t>(number);
      message.block.header.hash = std::to_string(number) + std::string(kBlockBytes, 'f');
      const std::string json = wire::write_gossip_message_json(wire::GossipMessage{message});
      if (publish(*host, json)) published += json.size();
      while (host->try_next_event()) {
      }
      std::this_thread::sleep_for(200us);
    }
  } else {
    const chain::Ed25519PrivateKey sender = chain::private_key_from_phrase(phrase).value();
    const std::string sender_text = chain::WalletKey(chain::ed25519_public_key(sender)).to_text();
    for (std::size_t n = 1; n <= kFloodMessages; ++n) {
      if (publish(*host, flood_message(flood, n, sender, sender_text))) ++published;
      while (host->try_next_event()) {
      }
      if (n % kBatch == 0 && n < kFloodMessages && ::read(STDIN_FILENO, go, 3) <= 0) return 1;
      std::this_thread::sleep_for(100us);
    }
  }
  std::printf("published %zu\n", published);
  std::fflush(stdout);
  char ignored[64];
  while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
  }
  host->shutdown();
  return 0;
}

// Keeps the log lines; tells when the node holds the chain (its answer step is done).
class QuietSink final : public EventSink, public LogSink {
 public:
  Status emit(std::string_view, std::string) override { return {}; }
  void write_log(std::string_view line) override {
    if (line == "Not alone and turn off") synced = true;
    const std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }
  std::size_t starting_with(std::string_view prefix) {
    const std::lock_guard lock(mutex);
    std::size_t count = 0;
    for (const auto& logged : lines) count += logged.rfind(prefix, 0) == 0;
    return count;
  }
  std::atomic<bool> synced{false};
  std::mutex mutex;
  std::vector<std::string> lines;
};

// The size of a file in KiB; 0 when there is none.
long file_kib(const std::filesystem::path& file) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  return error ? 0 : static_cast<long>(size / 1024);
}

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

void BM_NodeUnderGossipFlood(benchmark::State& state) {
  const Flood flood = static_cast<Flood>(state.range(0));
  state.SetLabel(flood_name(flood));
  for (auto _ : state) {
    const chain::GeneratedKeypair sender = chain::generate_keypair();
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
      ::execl(program.c_str(), program.c_str(), "--flooder", flood_name(flood),
              sender.phrase.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    std::FILE* child_output = ::fdopen(from_child[0], "r");
    char line[512];
    if (!std::fgets(line, sizeof line, child_output)) return state.SkipWithError("no relay");
    std::string relay_address(line);
    relay_address.erase(relay_address.find_last_not_of("\r\n") + 1);

    // The joining node: its swarm, a store in a fresh file holding the dialled relay and the
    // funded sender, the event loop.
    NetworkThread network;
    auto swarm = node::create_swarm(network.executor()).value();
    node::SwarmNetwork node_network(*swarm.first);
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("qv-flood-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / "node.sqlite";
    store::Database database = store::open_database(file).value();
    const consensus::Person funded{
        chain::WalletKey(sender.public_key), chain::Amount::from_text("1000000").value(), {}};
    (void)database.collection(consensus::kPersonsCollection)
        .insert_one(consensus::person_document(funded));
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

    std::atomic<std::size_t> messages{0}, bytes{0};
    std::string exit_reason;
    node_network.dial(relay_address);
    std::thread loop([&] {
      node::run_event_loop(
          [&] {
            node::NodeSwarmEvent event = node_network.next_event();
            if (auto* behaviour = std::get_if<node::NodeBehaviourEvent>(&event)) {
              if (auto* gossip = std::get_if<node::GossipsubEvent>(behaviour)) {
                if (auto* message = std::get_if<p2p::GossipMessageReceived>(gossip)) {
                  ++messages;
                  bytes += message->data.size();
                }
              }
            }
            return event;
          },
          node_network, world, identity, exit_reason);
    });

    const auto joined_by = std::chrono::steady_clock::now() + 30s;
    while (flood != Flood::blocks && !sink.synced && std::chrono::steady_clock::now() < joined_by) {
      std::this_thread::sleep_for(10ms);
    }
    if (flood != Flood::blocks && !sink.synced) return state.SkipWithError("no handshake answer");
    std::this_thread::sleep_for(500ms);
    const long baseline = status_kib("VmRSS");
    const long database_before = file_kib(file);
    const long log_before = file_kib(file.string() + "-wal");
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // peak RSS starts again from here
    if (::write(to_child[1], "go\n", 3) != 3) return state.SkipWithError("relay gone");
    long sampled_peak = baseline;
    std::atomic<bool> published{false};
    std::thread reader([&] {
      if (std::fgets(line, sizeof line, child_output)) published = true;
    });
    std::size_t last_messages = 0;
    std::size_t next_batch = kBatch;
    auto quiet_since = std::chrono::steady_clock::now();
    const auto give_up = std::chrono::steady_clock::now() + 600s;
    while (std::chrono::steady_clock::now() < give_up) {
      sampled_peak = std::max(sampled_peak, status_kib("VmRSS"));
      std::this_thread::sleep_for(5ms);
      const bool quiet = std::chrono::steady_clock::now() - quiet_since > 2s;
      // The relay's next batch, once the node took this one (or the rest of it got lost).
      if (flood != Flood::blocks && next_batch < kFloodMessages &&
          (messages >= next_batch || (quiet && messages == last_messages))) {
        if (::write(to_child[1], "go\n", 3) != 3) return state.SkipWithError("relay gone");
        next_batch += kBatch;
        quiet_since = std::chrono::steady_clock::now();
      }
      if (messages != last_messages) {
        last_messages = messages;
        quiet_since = std::chrono::steady_clock::now();
      } else if (published && quiet) {
        break;
      }
    }
    const long final_rss = status_kib("VmRSS");
    const long peak = std::max(sampled_peak, status_kib("VmHWM"));
    const long database_after = file_kib(file);
    const long log_after = file_kib(file.string() + "-wal");
    const auto count_of = [&](std::string_view collection) {
      Result<std::uint64_t> count = database.collection(collection).count(store::Document());
      return count.ok() ? static_cast<double>(*count) : -1.0;
    };
    const double receipts = count_of(consensus::kRecieptsCollection);
    const double validators = count_of(consensus::kValidatorsCollection);

    ::close(to_child[1]);  // the relay ends; the node has no relay left and its loop ends
    reader.join();
    loop.join();
    std::fclose(child_output);
    int status = 0;
    ::waitpid(child, &status, 0);
    swarm.first->shutdown();

    std::filesystem::remove_all(folder);

    state.counters["baseline_mib"] = mib(baseline);
    state.counters["peak_growth_mib"] = mib(peak - baseline);
    state.counters["final_growth_mib"] = mib(final_rss - baseline);
    state.counters["db_growth_mib"] = mib(database_after - database_before);
    state.counters["wal_growth_mib"] = mib(log_after - log_before);
    state.counters["messages_received"] = static_cast<double>(messages.load());
    state.counters["mb_received"] = static_cast<double>(bytes.load()) / 1e6;
    const char* overflow = flood == Flood::blocks      ? "Too many blocks"
                           : flood == Flood::transfers ? consensus::kMempoolFull.data()
                                                       : consensus::kCollectionFull.data();
    state.counters["overflow_log_lines"] = static_cast<double>(sink.starting_with(overflow));
    if (flood == Flood::transfers) state.counters["pending_receipts"] = receipts;
    if (flood == Flood::sync_messages) state.counters["validators_stored"] = validators;
  }
}
BENCHMARK(BM_NodeUnderGossipFlood)
    ->ArgName("flood")
    ->Arg(static_cast<int>(Flood::blocks))
    ->Arg(static_cast<int>(Flood::transfers))
    ->Arg(static_cast<int>(Flood::sync_messages))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--flooder") == 0) {
    Flood flood = Flood::blocks;
    for (Flood kind : {Flood::blocks, Flood::transfers, Flood::sync_messages}) {
      if (std::strcmp(argv[2], flood_name(kind)) == 0) flood = kind;
    }
    return run_flooder(flood, argc > 3 ? argv[3] : "");
  }
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
