// Opening databases on the embedded engine (database.h). Handles of one file share one engine, so
// the process keeps a table of the open files: the one process-wide state of the store, standing
// in for a client's connection pool.
#include <map>
#include <mutex>

#include "common/fatal.h"
#include "store/database.h"
#include "store/sqlite_engine.h"

namespace qv::store {

Result<Database> open_database(const std::filesystem::path& file) {
  if (file.empty()) return Error{"store: no database file given"};
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::weak_ptr<Engine>> open_files;
  std::error_code error;
  std::filesystem::path key =
      std::filesystem::weakly_canonical(std::filesystem::absolute(file), error);
  if (error) return Error{"store: can't resolve the database path: " + error.message()};
  std::lock_guard lock(mutex);
  if (auto engine = open_files[key].lock()) return Database(std::move(engine));
  auto engine = open_sqlite_engine(key, node_index_plan());
  if (!engine.ok()) return engine.take_error();
  open_files[key] = engine.value();
  return Database(std::move(engine.value()));
}

Database open_memory_database() {
  auto engine = open_sqlite_engine({}, node_index_plan());
  if (!engine.ok()) qv::fatal(engine.error());
  return Database(std::move(engine.value()));
}

}  // namespace qv::store
