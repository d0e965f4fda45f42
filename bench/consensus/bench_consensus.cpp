// Throughput of a follower's work on the real store (in-memory engine): a received block of 100
// transactions decoded, validated, stored and applied, and single transaction admissions, each
// beside plain Ed25519 verifications in the same run. The goal is at least 60% of the
// verification rate. A block's signatures are checked on every processor the process may use, so
// `taskset -c 0` gives the one-processor figure, where the verifications bound the block rate
// from above.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "chain/crypto.h"
#include "chain/json_writer.h"
#include "chain/keypair.h"
#include "consensus/admission.h"
#include "consensus/block_generation.h"
#include "consensus/block_publication.h"
#include "consensus/gossip_handler.h"
#include "consensus/receipts.h"
#include "consensus/synced_validators.h"
#include "consensus/wallets.h"
#include "wire/messages.h"

namespace qv::consensus {
namespace {

// One object serves as every collaborator that World takes. Publishing, dialling, requests, events
// and logs all do nothing, so the benchmarks time only the node's own work.
struct Silent : Network, Clock, RandomSource, EventSink, LogSink {
  Status publish(std::string_view, std::string) override { return {}; }
  DialOutcome dial(std::string_view) override { return {}; }
  void send_request(const chain::PeerId&, std::string) override {}
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  std::int64_t uniform_int(std::int64_t low, std::int64_t high) override {
    // Each call advances counter by one 64-bit multiply-add that wraps modulo 2^64. From the start
    // value 1 the first step gives 7806831264735756412. The result is low plus bits 33 and up of
    // counter, taken modulo high minus low, which lands in [low, high) when high exceeds low.
    counter = counter * 6364136223846793005ULL + 1442695040888963407ULL;
    return low +
           static_cast<std::int64_t>((counter >> 33) % static_cast<std::uint64_t>(high - low));
  }
  Status emit(std::string_view, std::string) override { return {}; }
  void write_log(std::string_view) override {}
  // Starting from 1 makes the sequence of drawn numbers the same in every run that makes the same
  // calls.
  std::uint64_t counter = 1;
};

// The phrase goes into a NodeIdentity, and the secret signs transfers without deriving it again
// from the phrase.
struct Wallet {
  std::string phrase;
  chain::WalletKey key;
  chain::Ed25519PrivateKey secret;
};

// Entropy byte i is seed*17+i truncated to 8 bits, so each seed always yields the same wallet. For
// seed 100, byte 0 is 1700 mod 256, which is 164. The secret is derived from the generated phrase,
// and value() requires that this succeeds.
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

// The six leading bytes are the same for every seed, followed by 32 bytes of seed*5+i, 38 bytes in
// all. The dereference requires that from_bytes accepts them.
chain::PeerId peer(int seed) {
  std::vector<std::uint8_t> bytes = {0x00, 36, 0x08, 0x01, 0x12, 0x20};
  for (int i = 0; i < 32; ++i) bytes.push_back(static_cast<std::uint8_t>(seed * 5 + i));
  return *chain::PeerId::from_bytes(bytes);
}

// Each transfer moves 1 with a fee of 0.01. The hash covers the TrxData JSON and the signature
// covers the hash text, so distinct salts give distinct hashes and signatures.
chain::Transaction transfer(const Wallet& from, const chain::WalletKey& to, std::int32_t salt) {
  chain::Transaction t;
  t.data = chain::TrxData{from.key.to_text(), to, *chain::Amount::from_text("1.000000000000"),
                          *chain::Amount::from_text("0.010000000000"), salt};
  t.hash = chain::sha256_hex(chain::write_trx_data_json(t.data));
  t.sign = chain::Sign{chain::Signature(chain::ed25519_sign(from.secret, t.hash)), from.key};
  return t;
}

// The 100 block transfers go to the senders in turn (i % kSenders), ten per sender.
constexpr int kSenders = 10;

// The leader's world: the chain's first block, funded senders and a block of 100 transfers.
struct Fixture {
  // Setup runs against a throwaway in-memory database and the Silent world. Only the built blocks
  // and payload outlive the constructor, so follower_database must recreate the follower's view
  // from them.
  Fixture() {
    for (int i = 0; i < kSenders; ++i) senders.push_back(make_wallet(100 + i));
    leader = make_wallet(1);
    recipient = make_wallet(2);
    relay = chain::Relay{peer(9), recipient->key.to_text(), "/ip4/127.0.0.1/tcp/1"};
    store::Database database = store::open_memory_database();
    World world{database, silent, silent, silent, silent, silent};
    const NodeIdentity identity{leader->key, peer(1), leader->phrase};
    // first is generated with no transactions. block is generated afterwards in the same database,
    // signed under the leader's identity.
    first = *generate_block({}, world, identity, relay);
    std::vector<chain::Transaction> transactions;
    for (int i = 0; i < 100; ++i)
      transactions.push_back(transfer(*senders[i % kSenders], recipient->key, i));
    block = *generate_block(transactions, world, identity, relay);
    // The block is encoded once here; each received-block iteration decodes these same bytes
    // again.
    payload =
        wire::write_gossip_message_json(wire::GossipMessage{chain::BlockMessage{block, peer(2)}});
  }

  // A follower's database holding the first block, the validators and the funded senders.
  store::Database follower_database() {
    // Each call returns a new, independent database. Insert results are ignored. Funding each
    // sender with 1000000 covers the 2000 admissions: 200 per sender at 1.01 each, about 202.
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

// The function-local static builds the fixture once, on first use outside any timed loop, and
// every benchmark shares it.
Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// Timing is paused while the fresh database and node state are built, so the measured span is
// essentially handle_gossip_message alone.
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
    // These flags make the follower treat itself as synced and peer(1), the leader's peer, as the
    // current leader.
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
  // kIsRate divides the iteration count by elapsed time. UseRealTime makes that wall time, which
  // matters because signature checks spread over several processors.
  state.counters["blocks_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReceivedBlockOf100Transactions)->Unit(benchmark::kMillisecond)->UseRealTime();

// This is the bound named above: the same 100 verifications the block carries, each decoding its
// sender key from text.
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
  // Salts start at 1000, so pool transfers never share a hash with the block's salts 0 to 99.
  constexpr int kPool = 2000;
  std::vector<chain::Transaction> pool;
  for (int i = 0; i < kPool; ++i)
    pool.push_back(transfer(*f.senders[i % kSenders], f.recipient->key, 1000 + i));
  store::Database database = f.follower_database();
  int next = 0;
  for (auto _ : state) {
    // Once all 2000 transfers have been admitted, a new database is built and the pool starts
    // over, with timing paused.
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

// One verification per iteration, to compare with the per-transaction rates of the other
// benchmarks.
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

}  // namespace
}  // namespace qv::consensus

BENCHMARK_MAIN();
