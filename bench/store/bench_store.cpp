// Speed of the embedded document database on the node's hot paths: storing blocks one by one,
// reading the newest block and a block by hash as the chain grows (1,000 against 100,000 blocks;
// the two must stay within a factor of 2), and restoring a 100,000-document dump, beside a plain
// SQLite bulk insert of the same blobs in the same run.
//
// Databases live in files under the system's temporary folder and are removed at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "store/database.h"

namespace {

using qv::store::Database;
using qv::store::Document;
using qv::store::FindOptions;

// Every benchmark draws its data from function-local statics that are built on first call and then
// reused. These are one seeded chain of generated blocks, a copy of each block led by an `_id`, a
// dump file of those copies, and one database per chain size. Each benchmark fetches what it needs
// before its timed loop, so generating and loading data stays out of the measured time. main
// removes the work folder only after every benchmark has run, so the cached databases and the dump
// stay on disk for the whole run.
constexpr int kLargeChain = 100000;
constexpr int kSmallChain = 1000;

// One folder per process, named by its pid so that two runs at once do not share files; it is
// created on the first call and reused after that.
std::filesystem::path work_folder() {
  static const std::filesystem::path folder = [] {
    auto path =
        std::filesystem::temp_directory_path() / ("qv-store-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

// Each character takes one 64-bit draw reduced mod 16, so the same generator state always gives
// the same string.
std::string hex(std::mt19937_64& random, int characters) {
  static const char digits[] = "0123456789abcdef";
  std::string text(characters, '0');
  for (char& c : text) c = digits[random() % 16];
  return text;
}

std::string base58(std::mt19937_64& random, int characters) {
  static const char digits[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::string text(characters, '1');
  for (char& c : text) c = digits[random() % 58];
  return text;
}

// The key length -1 tells libbson the key is nul-terminated, while the value's length is passed
// explicitly from the string.
void append_text(bson_t* document, const char* key, const std::string& value) {
  bson_append_utf8(document, key, -1, value.c_str(), static_cast<int>(value.size()));
}

// Draws from `random` in a fixed order (hash, from, to, salt, signature, key), so a fixed seed
// gives byte-identical transactions.
void append_transaction(bson_t* parent, const char* key, std::mt19937_64& random,
                        bool as_array_item) {
  bson_t trx, data, sign;
  bson_append_document_begin(parent, key, -1, &trx);
  (void)as_array_item;
  append_text(&trx, "hash", hex(random, 64));
  bson_append_document_begin(&trx, "data", 4, &data);
  append_text(&data, "from", base58(random, 48));
  append_text(&data, "to", base58(random, 48));
  append_text(&data, "value", "12.500000000000");
  append_text(&data, "fee", "0.125000000000");
  bson_append_int32(&data, "salt", 4, static_cast<int32_t>(random() % 1000000));
  bson_append_document_end(&trx, &data);
  bson_append_document_begin(&trx, "sign", 4, &sign);
  append_text(&sign, "signatgure", hex(random, 128));
  append_text(&sign, "key", base58(random, 48));
  bson_append_document_end(&trx, &sign);
  append_text(&trx, "date", "2026-12-15 05:57:01 UTC");
  // libbson requires each child begun on a parent to be ended before anything else is appended to
  // that parent; the data and sign children are closed above for this reason.
  bson_append_document_end(parent, &trx);
}

// A block as the node stores it: header, a coinbase of three payments and three transactions.
Document block_document(std::int64_t number, const std::string& hash, std::mt19937_64& random) {
  Document block;
  bson_t header, signature, body, coinbase, data, transactions;
  // The key lengths passed here (6 for "header", 9 for "signature") must match the key text
  // exactly, because they are counts rather than -1.
  bson_append_document_begin(block.mutable_bson(), "header", 6, &header);
  bson_append_int64(&header, "number", 6, number);
  append_text(&header, "hash", hash);
  append_text(&header, "previous", hex(random, 64));
  append_text(&header, "validator", "12D3KooW" + base58(random, 44));
  append_text(&header, "relay", "12D3KooW" + base58(random, 44));
  append_text(&header, "merkel", hex(random, 64));
  bson_append_document_begin(&header, "signature", 9, &signature);
  append_text(&signature, "signatgure", hex(random, 128));
  append_text(&signature, "key", base58(random, 48));
  bson_append_document_end(&header, &signature);
  append_text(&header, "date", "2026-12-15 05:57:01 UTC");
  bson_append_document_end(block.mutable_bson(), &header);
  bson_append_document_begin(block.mutable_bson(), "body", 4, &body);
  bson_append_document_begin(&body, "coinbase", 8, &coinbase);
  append_text(&coinbase, "hash", hex(random, 64));
  append_text(&coinbase, "merkel", hex(random, 64));
  bson_append_int64(&coinbase, "size", 4, 3);
  bson_append_document_begin(&coinbase, "data", 4, &data);
  append_transaction(&data, "reward", random, false);
  append_text(&data, "fees", "0.375000000000");
  append_text(&data, "relay_wallet", base58(random, 48));
  append_transaction(&data, "relay_fee", random, false);
  append_transaction(&data, "validator_fee", random, false);
  bson_append_document_end(&coinbase, &data);
  bson_append_document_end(&body, &coinbase);
  bson_append_array_begin(&body, "transactions", 12, &transactions);
  // BSON arrays use the decimal indexes "0", "1", "2" as keys, so the loop counter is turned into
  // text.
  for (int i = 0; i < 3; ++i)
    append_transaction(&transactions, std::to_string(i).c_str(), random, true);
  bson_append_array_end(&body, &transactions);
  bson_append_document_end(block.mutable_bson(), &body);
  return block;
}

// blocks[i] holds header.number i + 1 and header.hash hashes[i], so a hash picked from `hashes`
// always names a stored block.
struct Chain {
  std::vector<Document> blocks;
  std::vector<std::string> hashes;
};

const Chain& chain() {
  static const Chain made = [] {
    Chain c;
    std::mt19937_64 random(42);
    for (int n = 1; n <= kLargeChain; ++n) {
      // The hash is drawn before the block's own draws, and changing that order changes every
      // later block's content.
      c.hashes.push_back(hex(random, 64));
      c.blocks.push_back(block_document(n, c.hashes.back(), random));
    }
    return c;
  }();
  return made;
}

// Every block with an `_id` first, as a dump of the collection holds them.
const std::vector<Document>& dumped_blocks() {
  // Each copy gets a new ObjectId; bson_concat then appends the block's fields after it, so `_id`
  // comes first.
  static const std::vector<Document> made = [] {
    std::vector<Document> documents;
    for (const Document& block : chain().blocks) {
      Document with_id;
      bson_oid_t oid;
      bson_oid_init(&oid, nullptr);
      bson_append_oid(with_id.mutable_bson(), "_id", 3, &oid);
      bson_concat(with_id.mutable_bson(), block.bson());
      documents.push_back(std::move(with_id));
    }
    return documents;
  }();
  return made;
}

std::filesystem::path dump_file() {
  static const std::filesystem::path path = [] {
    auto file = work_folder() / "Blocks.bson";
    // Documents are written back to back with nothing between them, because each BSON document
    // begins with its own length. The stream closes when the lambda returns, so the file is
    // complete before its path is handed out.
    std::ofstream out(file, std::ios::binary);
    for (const Document& d : dumped_blocks()) {
      out.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
    }
    return file;
  }();
  return path;
}

void remove_database(const std::filesystem::path& file) {
  // WAL mode leaves -wal and -shm files beside the database, so all three are removed for a clean
  // start. Removing a missing file just returns false.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
}

Database fresh_database(const std::string& name) {
  auto file = work_folder() / name;
  remove_database(file);
  auto db = qv::store::open_database(file);
  // Aborts rather than skipping, since nothing can be measured without the database.
  if (!db.ok()) {
    std::fprintf(stderr, "%s\n", db.error().c_str());
    std::abort();
  }
  return *db;
}

// A database holding the first `blocks` blocks of the chain, made once per size.
Database chain_database(int blocks) {
  // Keyed by block count, so the 100,000 inserts run once even though several benchmarks ask for
  // that size.
  static std::map<int, Database> made;
  auto found = made.find(blocks);
  if (found != made.end()) return found->second;
  Database db = fresh_database("chain-" + std::to_string(blocks) + ".sqlite");
  auto collection = db.collection("Blocks");
  // Both sizes take blocks from the front of the same chain, so the 1,000-block database holds
  // exactly the first 1,000 blocks of the larger one.
  for (int i = 0; i < blocks; ++i) {
    if (!collection.insert_one(chain().blocks[i]).ok()) std::abort();
  }
  made.emplace(blocks, db);
  return db;
}

void BM_InsertBlocks(benchmark::State& state) {
  const Chain& c = chain();
  std::int64_t bytes = 0;
  for (const Document& d : c.blocks) bytes += static_cast<std::int64_t>(d.size());
  for (auto _ : state) {
    // Opening a fresh database is left out of the timing, so only the 100,000 inserts count; real
    // time is used so that disk waits are included.
    state.PauseTiming();
    Database db = fresh_database("insert.sqlite");
    auto blocks = db.collection("Blocks");
    state.ResumeTiming();
    for (const Document& d : c.blocks) {
      if (!blocks.insert_one(d).ok()) state.SkipWithError("insert failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kLargeChain);
  state.counters["avg_block_bytes"] = static_cast<double>(bytes) / kLargeChain;
}
BENCHMARK(BM_InsertBlocks)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What get_last_block runs: the newest block by header.number.
void BM_NewestBlock(benchmark::State& state) {
  Database db = chain_database(static_cast<int>(state.range(0)));
  auto blocks = db.collection("Blocks");
  Document sort;
  // Sorts on header.number descending, so the first match is the highest-numbered block.
  bson_append_int32(sort.mutable_bson(), "header.number", -1, -1);
  FindOptions options{sort, 0, 1};
  // An empty filter matches every document.
  Document everything;
  for (auto _ : state) {
    auto newest = blocks.find_one(everything, options);
    if (!newest.ok() || !newest.value()) state.SkipWithError("no newest block");
    benchmark::DoNotOptimize(newest);
  }
}
// Runs once per chain size, so the two results can be compared.
BENCHMARK(BM_NewestBlock)->Arg(kSmallChain)->Arg(kLargeChain)->Unit(benchmark::kMicrosecond);

void BM_FindBlockByHash(benchmark::State& state) {
  int size = static_cast<int>(state.range(0));
  Database db = chain_database(size);
  auto blocks = db.collection("Blocks");
  std::mt19937 random(7);
  for (auto _ : state) {
    Document filter;
    // Picks only among the first `size` hashes, the ones stored in this database; the seed of 7
    // makes the sequence the same from run to run.
    const std::string& hash = chain().hashes[random() % size];
    bson_append_utf8(filter.mutable_bson(), "header.hash", -1, hash.c_str(), -1);
    auto found = blocks.find_one(filter);
    if (!found.ok() || !found.value()) state.SkipWithError("block not found");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_FindBlockByHash)->Arg(kSmallChain)->Arg(kLargeChain)->Unit(benchmark::kMicrosecond);

// The growth check: lookups on the 1,000-block and the 100,000-block chain in turns, so that both
// meet the same machine load; the counters give the time of each (microseconds) and their ratios.
void BM_LookupsAsTheChainGrows(benchmark::State& state) {
  Database small = chain_database(kSmallChain);
  Database large = chain_database(kLargeChain);
  Document sort;
  bson_append_int32(sort.mutable_bson(), "header.number", -1, -1);
  FindOptions newest{sort, 0, 1};
  Document everything;
  std::mt19937 random(11);
  using Clock = std::chrono::steady_clock;
  // Index 0 collects the 1,000-block times and index 1 the 100,000-block times.
  double newest_time[2] = {0, 0}, hash_time[2] = {0, 0};
  std::int64_t rounds = 0;
  for (auto _ : state) {
    // Both sizes are queried in every round, one right after the other, so a slow patch on the
    // machine hits both instead of only one.
    for (int which = 0; which < 2; ++which) {
      const Database& db = which == 0 ? small : large;
      int size = which == 0 ? kSmallChain : kLargeChain;
      auto blocks = db.collection("Blocks");
      // Timed with its own clock, because one iteration holds two queries per size and each needs
      // a separate time.
      auto start = Clock::now();
      auto last = blocks.find_one(everything, newest);
      auto middle = Clock::now();
      Document filter;
      const std::string& hash = chain().hashes[random() % size];
      bson_append_utf8(filter.mutable_bson(), "header.hash", -1, hash.c_str(), -1);
      auto found = blocks.find_one(filter);
      auto end = Clock::now();
      if (!last.ok() || !last.value() || !found.ok() || !found.value()) {
        state.SkipWithError("lookup failed");
      }
      newest_time[which] += std::chrono::duration<double, std::micro>(middle - start).count();
      hash_time[which] += std::chrono::duration<double, std::micro>(end - middle).count();
    }
    ++rounds;
  }
  double n = static_cast<double>(rounds);
  state.counters["newest_1k_us"] = newest_time[0] / n;
  state.counters["newest_100k_us"] = newest_time[1] / n;
  // Large over small: for example 30 µs against 20 µs gives 1.5, while 45 µs against 20 µs gives
  // 2.25.
  state.counters["newest_ratio"] = newest_time[1] / newest_time[0];
  state.counters["hash_1k_us"] = hash_time[0] / n;
  state.counters["hash_100k_us"] = hash_time[1] / n;
  state.counters["hash_ratio"] = hash_time[1] / hash_time[0];
}
// A fixed count keeps `rounds` equal to the number of iterations and above zero for the divisions.
BENCHMARK(BM_LookupsAsTheChainGrows)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// A plain SQLite bulk insert of the same blobs: a bare table, one transaction, the engine's
// connection settings. The yardstick of the restore.
double plain_bulk_insert_seconds() {
  const auto& documents = dumped_blocks();
  auto file = work_folder() / "plain.sqlite";
  remove_database(file);
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA page_size=8192; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
               "PRAGMA cache_size=-65536; "
               "PRAGMA temp_store=MEMORY;"
               "CREATE TABLE blobs(seq INTEGER PRIMARY KEY, doc BLOB NOT NULL)",
               nullptr, nullptr, nullptr);
  // Setup and table creation come before the clock starts; the measured span runs from BEGIN
  // through COMMIT.
  auto start = std::chrono::steady_clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO blobs(doc) VALUES(?1)", -1, &insert, nullptr);
  for (const Document& d : documents) {
    // SQLITE_STATIC lets SQLite use the buffer without copying it; this holds because the static
    // documents outlive the statement and each step finishes before the next bind.
    sqlite3_bind_blob(insert, 1, d.data(), static_cast<int>(d.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    // Reset makes the prepared statement ready to be stepped again with the next blob.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sqlite3_close(db);
  remove_database(file);
  return seconds;
}

double restore_seconds() {
  auto file = dump_file();
  Database db = fresh_database("restore.sqlite");
  auto start = std::chrono::steady_clock::now();
  // Only the restore is timed; creating the empty database comes before the clock starts.
  if (!db.collection("Blocks").restore(file).ok()) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Restoring the 100,000-block dump, in turns with the plain bulk insert so that both meet the same
// machine load; the counters give documents per second of each and their ratio.
void BM_RestoreDumpBesidePlainBulkInsert(benchmark::State& state) {
  // Builds the chain, the `_id` copies and the dump file before the first iteration, so none of
  // that falls inside a run.
  dump_file();
  double restore_total = 0, plain_total = 0;
  for (auto _ : state) {
    restore_total += restore_seconds();
    // The plain insert is left out of the benchmark's own time, which then reflects only the
    // restores; the plain insert keeps its own total.
    state.PauseTiming();
    plain_total += plain_bulk_insert_seconds();
    state.ResumeTiming();
  }
  double runs = static_cast<double>(state.iterations());
  // For example, 5 runs that take 10 s in total give 100,000 × 5 / 10 = 50,000 documents per
  // second.
  state.counters["restore_docs_per_s"] = kLargeChain * runs / restore_total;
  state.counters["plain_docs_per_s"] = kLargeChain * runs / plain_total;
  // Plain time over restore time, so a value above 1 means the restore was faster than the bare
  // insert.
  state.counters["restore_vs_plain"] = plain_total / restore_total;
}
BENCHMARK(BM_RestoreDumpBesidePlainBulkInsert)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after every benchmark, so the cached databases and the dump are there for as long as any
  // benchmark needs them.
  std::filesystem::remove_all(work_folder());
  return 0;
}
