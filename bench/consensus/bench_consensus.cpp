// Throughput of a follower's work on the real store, each beside plain Ed25519 verifications in
// the same run:
// - a received block of 100 transactions decoded, validated, stored and applied on a fresh
//   in-memory database, and single transaction admissions; the goal is at least 60% of the
//   verification rate;
// - chained blocks of 10, 100 and 1,000 transactions received one after another into a database
//   file that already holds a chain of 1,000 blocks, on one processor and on all of them. The
//   `ratio` counter is the rate of blocks against the rate of the same blocks' signature checks
//   (the body's and the header's), done one after another in the same process; on one processor
//   it is at most 1. The goal is at least 0.60 for 100 transactions on one processor, with
//   `us_per_transaction` flat from 100 to 1,000 transactions.
// A block's signatures are checked on every processor the process may use, so the one-processor
// cases pin the benchmark's thread (and the verifier threads it starts) to one processor.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chain/crypto.h"
#include "chain/json_writer.h"
#include "chain/keypair.h"
#include "common/fatal.h"
#include "consensus/admission.h"
#include "consensus/block_generation.h"
#include "consensus/block_publication.h"
#include "consensus/documents.h"
#include "consensus/gossip_handler.h"
#include "consensus/receipts.h"
#include "consensus/synced_validators.h"
#include "consensus/wallets.h"
#include "store/chain_database.h"
#include "wire/messages.h"

namespace qv::consensus {
namespace {

struct Silent : Network, Clock, RandomSource, EventSink, LogSink {
  Status publish(std::string_view, std::string) override { return {}; }
  DialOutcome dial(std::string_view) override { return {}; }
  void send_request(const chain::PeerId&, std::string) override {}
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  std::int64_t uniform_int(std::int64_t low, std::int64_t high) override {
    counter = counter * 6364136223846793005ULL + 1442695040888963407ULL;
    return low +
           static_cast<std::int64_t>((counter >> 33) % static_cast<std::uint64_t>(high - low));
  }
  Status emit(std::string_view, std::string) override { return {}; }
  void write_log(std::string_view) override {}
  std::uint64_t counter = 1;
};

struct Wallet {
  std::string phrase;
  chain::WalletKey key;
  chain::Ed25519PrivateKey secret;
};

std::unique_ptr<Wallet> make_wallet(int seed) {
  chain::SecretBytes<32> entropy;
  for (std::size_t i = 0; i < 32; ++i) entropy.data()[i] = static_cast<std::uint8_t>(seed * 17 + i);
  chain::GeneratedKeypair pair = chain::generate_keypair_from_entropy(entropy);
  auto wallet = std::make_unique<Wallet>();
  wallet->phrase = pair.phrase;
  wallet->key = chain::WalletKey(pair.public_key);
  wallet->secret = chain::private_key_from_phrase(pair.phrase).value();
  return wallet;
}

chain::PeerId peer(int seed) {
  std::vector<std::uint8_t> bytes = {0x00, 36, 0x08, 0x01, 0x12, 0x20};
  for (int i = 0; i < 32; ++i) bytes.push_back(static_cast<std::uint8_t>(seed * 5 + i));
  return *chain::PeerId::from_bytes(bytes);
}

chain::Transaction transfer(const Wallet& from, const chain::WalletKey& to, std::int32_t salt) {
  chain::Transaction t;
  t.data = chain::TrxData{from.key.to_text(), to, *chain::Amount::from_text("1.000000000000"),
                          *chain::Amount::from_text("0.010000000000"), salt};
  t.hash = chain::sha256_hex(chain::write_trx_data_json(t.data));
  t.sign = chain::Sign{chain::Signature(chain::ed25519_sign(from.secret, t.hash)), from.key};
  return t;
}

constexpr int kSenders = 10;

// The leader's world: the chain's first block, funded senders and a block of 100 transfers.
struct Fixture {
  Fixture() {
    for (int i = 0; i < kSenders; ++i) senders.push_back(make_wallet(100 + i));
    leader = make_wallet(1);
    recipient = make_wallet(2);
    relay = chain::Relay{peer(9), recipient->key.to_text(), "/ip4/127.0.0.1/tcp/1"};
    store::Database database = store::open_memory_database();
    World world{database, silent, silent, silent, silent, silent};
    const NodeIdentity identity{leader->key, peer(1), leader->phrase};
    first = *generate_block({}, world, identity, relay);
    std::vector<chain::Transaction> transactions;
    for (int i = 0; i < 100; ++i)
      transactions.push_back(transfer(*senders[i % kSenders], recipient->key, i));
    block = *generate_block(transactions, world, identity, relay);
    payload =
        wire::write_gossip_message_json(wire::GossipMessage{chain::BlockMessage{block, peer(2)}});
  }

  // A follower's database holding the first block, the validators and the funded senders.
  store::Database follower_database() {
    store::Database database = store::open_memory_database();
    (void)insert_block(first, database);
    (void)database.collection(consensus::kValidatorsCollection)
        .insert_one(
            consensus::validator_document(consensus::Validator{peer(1), leader->key, 0, "", ""}));
    for (const auto& sender : senders) {
      (void)database.collection(kPersonsCollection)
          .insert_one(
              person_document(Person{sender->key, *chain::Amount::from_text("1000000"), {}}));
    }
    return database;
  }

  Silent silent;
  std::vector<std::unique_ptr<Wallet>> senders;
  std::unique_ptr<Wallet> leader, recipient;
  chain::Relay relay;
  chain::Block first, block;
  std::string payload;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_ReceivedBlockOf100Transactions(benchmark::State& state) {
  Fixture& f = fixture();
  const std::unique_ptr<Wallet> own = make_wallet(3);
  const NodeIdentity identity{own->key, peer(2), own->phrase};
  for (auto _ : state) {
    state.PauseTiming();
    auto database = std::make_unique<store::Database>(f.follower_database());
    World world{*database, f.silent, f.silent, f.silent, f.silent, f.silent};
    auto node_state =
        std::make_unique<consensus::NodeState>(consensus::make_node_state(f.relay, f.silent.now()));
    node_state->synced = true;
    node_state->sync_announcement_pending = false;
    node_state->leader.current_leader = peer(1);
    state.ResumeTiming();
    Status handled = handle_gossip_message(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(f.payload.data()),
                                      f.payload.size()),
        world, identity, *node_state);
    // Closing the follower's database and dropping its state are no part of receiving a block.
    state.PauseTiming();
    world.database = store::Database(nullptr);
    database.reset();
    node_state.reset();
    state.ResumeTiming();
    if (!handled.ok()) state.SkipWithError(handled.error().c_str());
  }
  state.counters["blocks_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReceivedBlockOf100Transactions)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Verify100Signatures(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    for (const chain::Transaction& t : f.block.body.transactions) {
      const auto key = chain::WalletKey::from_text(t.data.from)->bytes;
      benchmark::DoNotOptimize(chain::ed25519_verify(key, t.hash, t.sign.signatgure.bytes));
    }
  }
  state.counters["sets_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Verify100Signatures)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TransactionAdmission(benchmark::State& state) {
  Fixture& f = fixture();
  constexpr int kPool = 2000;
  std::vector<chain::Transaction> pool;
  for (int i = 0; i < kPool; ++i)
    pool.push_back(transfer(*f.senders[i % kSenders], f.recipient->key, 1000 + i));
  store::Database database = f.follower_database();
  int next = 0;
  for (auto _ : state) {
    if (next == kPool) {
      state.PauseTiming();
      database = f.follower_database();
      next = 0;
      state.ResumeTiming();
    }
    Result<chain::Transaction> admitted = check_transaction(pool[next++], database);
    if (!admitted.ok()) state.SkipWithError(admitted.error().c_str());
  }
  state.counters["admissions_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TransactionAdmission)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_VerifyOneSignature(benchmark::State& state) {
  Fixture& f = fixture();
  const chain::Transaction& t = f.block.body.transactions.front();
  const auto key = chain::WalletKey::from_text(t.data.from)->bytes;
  for (auto _ : state) {
    benchmark::DoNotOptimize(chain::ed25519_verify(key, t.hash, t.sign.signatgure.bytes));
  }
  state.counters["verifications_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyOneSignature)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A follower's database file holding a chain of kChainBlocks blocks of kChainTransactions
// transfers each between kChainSenders funded wallets, built once by receiving the blocks, and
// the leader's newest block, from which each case's blocks go on.
constexpr int kChainBlocks = 1000;
constexpr int kChainTransactions = 10;
constexpr int kChainSenders = 200;

struct ChainFixture {
  ChainFixture() {
    Fixture& f = fixture();
    for (int i = 0; i < kChainSenders; ++i) senders.push_back(make_wallet(1000 + i));
    directory = std::filesystem::temp_directory_path() /
                ("qv-bench-consensus-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    template_file = directory / "chain.db";
    {
      store::Database follower = store::open_database(template_file).value();
      (void)insert_block(f.first, follower);
      (void)follower.collection(consensus::kValidatorsCollection)
          .insert_one(consensus::validator_document(
              consensus::Validator{peer(1), f.leader->key, 0, "", ""}));
      for (const auto& sender : senders) {
        (void)follower.collection(kPersonsCollection)
            .insert_one(
                person_document(Person{sender->key, *chain::Amount::from_text("1000000"), {}}));
      }
      store::Database leader = leader_database(f.first);
      for (int b = 0; b < kChainBlocks; ++b) {
        const std::string payload = next_block_payload(leader, kChainTransactions, tip);
        Status received = receive(payload, follower);
        if (!received.ok()) qv::fatal("building the chain: " + received.error());
      }
    }
    // Closing the last handle closes the file and folds its write-ahead log into it.
  }
  ~ChainFixture() {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }

  // A leader's database holding only `newest`: the blocks it makes follow it.
  static store::Database leader_database(const chain::Block& newest) {
    store::Database database = store::open_memory_database();
    (void)insert_block(newest, database);
    return database;
  }

  // The leader's next block of `count` transfers, as the gossip message that carries it; the leader
  // stays the next leader. `made` receives the block.
  std::string next_block_payload(store::Database& leader, int count, chain::Block& made) {
    Fixture& f = fixture();
    World world{leader, f.silent, f.silent, f.silent, f.silent, f.silent};
    const NodeIdentity identity{f.leader->key, peer(1), f.leader->phrase};
    std::vector<chain::Transaction> transactions;
    transactions.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const int from = next_sender++ % kChainSenders;
      transactions.push_back(
          transfer(*senders[from], senders[(from + 1) % kChainSenders]->key, salt++));
    }
    made = generate_block(std::move(transactions), world, identity, f.relay).value();
    return wire::write_gossip_message_json(wire::GossipMessage{chain::BlockMessage{made, peer(1)}});
  }

  // The follower's handling of one gossip message, with the leader in place.
  Status receive(const std::string& payload, store::Database& database) {
    Fixture& f = fixture();
    if (!follower_state) {
      follower_state =
          std::make_unique<NodeState>(consensus::make_node_state(f.relay, f.silent.now()));
      follower_state->synced = true;
      follower_state->sync_announcement_pending = false;
    }
    follower_state->leader.current_leader = peer(1);
    World world{database, f.silent, f.silent, f.silent, f.silent, f.silent};
    return handle_gossip_message(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                      payload.size()),
        world, follower_identity, *follower_state);
  }

  std::unique_ptr<Wallet> follower = make_wallet(3);
  const NodeIdentity follower_identity{follower->key, peer(2), follower->phrase};
  std::unique_ptr<NodeState> follower_state;
  std::vector<std::unique_ptr<Wallet>> senders;
  std::filesystem::path directory, template_file;
  chain::Block tip;
  int next_sender = 0;
  std::int32_t salt = 1'000'000;
};

ChainFixture& chain_fixture() {
  static ChainFixture instance;
  return instance;
}

// Pins the calling thread, and the threads it starts, to one processor while it lives.
class OneProcessor {
 public:
  OneProcessor() {
    sched_getaffinity(0, sizeof(saved_), &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    sched_setaffinity(0, sizeof(one), &one);
  }
  ~OneProcessor() { sched_setaffinity(0, sizeof(saved_), &saved_); }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

 private:
  cpu_set_t saved_;
};

// Arguments: transactions per block, and 1 for one processor or 0 for all. Each iteration
// receives the chain's next block; the chain grows by one block per iteration.
void BM_ChainedBlocksOnFile(benchmark::State& state) {
  ChainFixture& c = chain_fixture();
  const int count = static_cast<int>(state.range(0));
  const bool one_processor = state.range(1) != 0;
  const std::filesystem::path file =
      c.directory / ("case-" + std::to_string(count) + "-" + std::to_string(one_processor) + ".db");
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(file.string() + suffix);
  }
  std::filesystem::copy_file(c.template_file, file);

  // Every block the run can use, made beforehand: the iteration count is fixed.
  const auto planned = static_cast<std::size_t>(state.max_iterations);
  std::vector<std::string> payloads;
  std::vector<chain::Block> blocks(planned);
  {
    store::Database leader = ChainFixture::leader_database(c.tip);
    for (std::size_t i = 0; i < planned; ++i)
      payloads.push_back(c.next_block_payload(leader, count, blocks[i]));
  }
  // Pinned before the database opens, so that any thread of the store shares the processor.
  std::optional<OneProcessor> pinned;
  if (one_processor) pinned.emplace();
  store::Database database = store::open_database(file).value();

  // Beside each block, the baseline: its signatures, the body's and the header's, checked one
  // after another on the same processors right after it was received, so that both meet the
  // same load of the machine.
  const auto check_signatures = [](const chain::Block& block) {
    std::vector<chain::Ed25519PublicKey> keys;
    keys.reserve(block.body.transactions.size());
    for (const chain::Transaction& t : block.body.transactions)
      keys.push_back(chain::WalletKey::from_text(t.data.from)->bytes);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const chain::Transaction& t = block.body.transactions[i];
      benchmark::DoNotOptimize(chain::ed25519_verify(keys[i], t.hash, t.sign.signatgure.bytes));
    }
    benchmark::DoNotOptimize(chain::ed25519_verify(block.header.signature.key.bytes,
                                                   block.header.hash,
                                                   block.header.signature.signatgure.bytes));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double received_seconds = 0;
  double checks_seconds = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Status handled = c.receive(payloads[next], database);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (!handled.ok()) {
      state.SkipWithError(handled.error().c_str());
      break;
    }
    received_seconds += seconds;
    checks_seconds += check_signatures(blocks[next]);
    ++next;
  }
  pinned.reset();
  if (next == 0 || received_seconds <= 0) return;
  state.counters["ratio"] = checks_seconds / received_seconds;
  state.counters["us_per_transaction"] =
      received_seconds * 1e6 / static_cast<double>(next) / static_cast<double>(count);
  state.counters["blocks_per_s"] = static_cast<double>(next) / received_seconds;
  // The stored form of a block beside its canonical JSON, per transaction.
  const chain::Block& sample = blocks.front();
  state.counters["block_bson_bytes_per_transaction"] =
      static_cast<double>(block_document(sample)->size()) / count;
  state.counters["block_json_bytes_per_transaction"] =
      static_cast<double>(chain::write_block_json(sample).size()) / count;
  state.counters["file_kb_per_transaction"] =
      static_cast<double>(std::filesystem::file_size(file) +
                          (std::filesystem::exists(file.string() + "-wal")
                               ? std::filesystem::file_size(file.string() + "-wal")
                               : 0)) /
      1024.0 / (static_cast<double>(kChainBlocks * kChainTransactions) + next * count);
}
BENCHMARK(BM_ChainedBlocksOnFile)
    ->ArgNames({"transactions", "one_core"})
    ->Args({10, 1})
    ->Args({10, 0})
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainedBlocksOnFile)
    ->ArgNames({"transactions", "one_core"})
    ->Args({100, 1})
    ->Args({100, 0})
    ->Iterations(60)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainedBlocksOnFile)
    ->ArgNames({"transactions", "one_core"})
    ->Args({1000, 1})
    ->Args({1000, 0})
    ->Iterations(12)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::consensus

BENCHMARK_MAIN();
