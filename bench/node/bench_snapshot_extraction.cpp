// Extraction of snapshots made of many one-byte entries, in deflate and in deflate64: what one
// entry costs must not grow with the number of entries before it, whatever its method. Reports
// the time of one whole extraction and the time per entry (counter per_entry).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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

void BM_ExtractManySmallEntries(benchmark::State& state) {
  const auto method = static_cast<std::uint16_t>(state.range(0));
  const int count = static_cast<int>(state.range(1));
  qv::node::testing::TempWorkingDir dir;
  qv::node::testing::write_file("snap.zip", many_entries_zip(method, count));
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

}  // namespace

BENCHMARK_MAIN();
