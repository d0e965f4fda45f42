// Extraction of snapshots made of many one-byte entries, in deflate and in deflate64: what one
// entry costs must not grow with the number of entries before it, whatever its method. Reports
// the time of one whole extraction and the time per entry (counter per_entry).
//
// And extraction of one entry of 32 MiB of empty blocks, the smallest units a stream can repeat,
// before a last block of three bytes: a deflate64 entry must cost per byte what the same bytes
// cost as a deflate entry through zlib, whatever the kind of block. Reports the time of one
// extraction and the compressed bytes per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "deflate_stream_writer.h"
#include "node/snapshot_extraction.h"
#include "sync_test_support.h"

namespace {

namespace fs = std::filesystem;

struct NoEvents : qv::EventSink {
  qv::Status emit(std::string_view, std::string) override { return {}; }
};

// `count` entries of one byte each. A deflate stream of one literal reads the same as deflate64,
// so the deflate64 zip is the deflate one with its method numbers changed.
std::string many_entries_zip(std::uint16_t method, int count) {
  std::vector<qv::node::testing::ZipEntry> entries;
  for (int i = 0; i < count; ++i)
    entries.push_back({"dump/Quorvelane/e" + std::to_string(i) + ".bson", "x",
                       qv::node::testing::ZipEntry::Kind::file, "deflate"});
  std::string zip = qv::node::testing::zip_of(entries);
  if (method == 8) return zip;
  for (const auto& [signature, method_at] :
       {std::pair<std::string_view, std::size_t>{"PK\x03\x04", 8}, {"PK\x01\x02", 10}})
    for (std::size_t at = zip.find(signature); at != std::string::npos;
         at = zip.find(signature, at + 4))
      zip[at + method_at] = static_cast<char>(method);
  return zip;
}

// Extracts snap.zip of the working directory once an iteration; what it wrote is removed between
// iterations, untimed.
void extract_each_iteration(benchmark::State& state) {
  for (auto _ : state) {
    NoEvents events;
    const qv::Status result = qv::node::extract_snapshot("snap.zip", "etc/dump", events);
    if (!result.ok()) {
      state.SkipWithError(result.error().c_str());
      break;
    }
    state.PauseTiming();
    fs::remove_all("etc");
    state.ResumeTiming();
  }
}

void BM_ExtractManySmallEntries(benchmark::State& state) {
  const auto method = static_cast<std::uint16_t>(state.range(0));
  const int count = static_cast<int>(state.range(1));
  qv::node::testing::TempWorkingDir dir;
  qv::node::testing::write_file("snap.zip", many_entries_zip(method, count));
  extract_each_iteration(state);
  state.counters["per_entry"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_ExtractManySmallEntries)
    ->ArgNames({"method", "entries"})
    ->Args({8, 2000})
    ->Args({9, 2000})
    ->Args({8, 8000})
    ->Args({9, 8000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

enum class BlockKind { fixed, dynamic, stored };

// 32 MiB of empty blocks of one kind, then a last block holding "abc". Eight blocks of any kind
// end on a byte, so eight are written once and their bytes repeated.
std::string empty_blocks_stream(BlockKind kind) {
  qv::node::testing::BitWriter eight;
  const qv::node::testing::DynamicHeader header = qv::node::testing::empty_dynamic_header();
  for (int i = 0; i < 8; ++i) {
    switch (kind) {
      case BlockKind::fixed:
        eight.fixed_block(false).end_of_block();
        break;
      case BlockKind::dynamic:
        eight.dynamic_block(false, header).coded(header.literal_lengths(), {256});
        break;
      case BlockKind::stored:
        eight.stored_block(false, "");
        break;
    }
  }
  const std::string unit = eight.bytes();
  std::string stream;
  stream.reserve((std::size_t{32} << 20) + unit.size() + 8);
  while (stream.size() < (std::size_t{32} << 20)) stream += unit;
  return stream +
         qv::node::testing::BitWriter().fixed_block(true).literals("abc").end_of_block().bytes();
}

void BM_ExtractEmptyBlocks(benchmark::State& state) {
  const auto kind = static_cast<BlockKind>(state.range(0));
  const auto method = static_cast<std::uint16_t>(state.range(1));
  qv::node::testing::TempWorkingDir dir;
  const std::string stream = empty_blocks_stream(kind);
  qv::node::testing::ZipEntry entry{"dump/Quorvelane/Blocks.bson", "abc",
                                    qv::node::testing::ZipEntry::Kind::file,
                                    method == 8 ? "deflate" : "deflate64", stream};
  qv::node::testing::write_file("snap.zip", qv::node::testing::zip_of({entry}));
  extract_each_iteration(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
// kind 0: fixed-code blocks, 1: dynamic, 2: stored; method 8: deflate (zlib), 9: deflate64.
BENCHMARK(BM_ExtractEmptyBlocks)
    ->ArgNames({"kind", "method"})
    ->ArgsProduct({{static_cast<int>(BlockKind::fixed), static_cast<int>(BlockKind::dynamic),
                    static_cast<int>(BlockKind::stored)},
                   {8, 9}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
