// Fuzzes the restore of a BSON dump file into a real database: no crash; a refused dump leaves
// the collection exactly as it was, and an accepted one leaves it holding the dump's documents,
// as many as the file holds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "node/snapshot_sync.h"
#include "store/database.h"

namespace fs = std::filesystem;
using qv::store::Document;

namespace {

struct NoEvents : qv::EventSink {
  qv::Status emit(std::string_view, std::string) override { return {}; }
};

struct NoLog : qv::LogSink {
  void write_log(std::string_view) override {}
};

struct World {
  fs::path folder;
  qv::store::Database database;
};

World& world() {
  static World instance = [] {
    std::string pattern = (fs::temp_directory_path() / "qv-fuzz-restore-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    auto database = qv::store::open_database(fs::path(pattern) / "fuzz.db");
    if (!database) std::abort();
    return World{pattern, std::move(database).value()};
  }();
  return instance;
}

std::vector<Document> all_documents(const qv::store::Collection& collection) {
  auto cursor = collection.find(Document{});
  if (!cursor) std::abort();
  std::vector<Document> documents;
  for (;;) {
    auto next = cursor->next();
    if (!next) std::abort();
    if (!next->has_value()) return documents;
    documents.push_back(std::move(**next));
  }
}

// How many documents a clean dump of these bytes holds, by their length prefixes.
std::size_t dump_length_count(const std::uint8_t* data, std::size_t size) {
  std::size_t count = 0;
  while (size >= 4) {
    std::uint32_t length = 0;
    std::memcpy(&length, data, 4);
    if (length < 5 || length > size) break;
    data += length;
    size -= length;
    ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  const qv::store::Collection blocks = w.database.collection("blocks");
  if (!blocks.drop().ok()) std::abort();
  for (const char* json : {R"({"_id": 1, "height": 7})", R"({"_id": 2, "text": "kept"})"}) {
    if (!blocks.insert_one(Document::from_json(json).value()).ok()) std::abort();
  }
  const std::vector<Document> before = all_documents(blocks);
  const fs::path dump = w.folder / "blocks.bson";
  {
    std::ofstream out(dump, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  NoEvents events;
  NoLog log;
  const qv::Status restored =
      qv::node::restore_bson_file(w.database, "blocks", dump.string(), events, log);
  const std::vector<Document> after = all_documents(blocks);
  if (!restored.ok()) {
    if (after != before) std::abort();
  } else if (after.size() != dump_length_count(data, size)) {
    std::abort();
  }
  return 0;
}
