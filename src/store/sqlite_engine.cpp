// The SQLite engine; see sqlite_engine.h.
//
// Layout of a database file:
//   qv_collections(id, name, key_paths)   one row per collection; key_paths the indexed paths,
//                                         joined by newlines
//   c<id>(seq, id_key, k0, k1, ..., doc)  one row per document: seq the natural order, id_key the
//                                         `_id` as a unique key, doc the BSON, k<i> the value at
//                                         key path i (NULL when missing, x'FF' when complex)
// Table names are made from the numeric id only, so no collection name ever reaches SQL text.
// The file, and with it the engine's -wal and -shm files, is readable by its owner only.
#include "store/sqlite_engine.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/fatal.h"
#include "store/query.h"

namespace qv::store {
namespace {

constexpr int kFormatVersion = 1;
constexpr unsigned char kComplexKey = 0xFF;

class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(Statement&& other) noexcept : statement_(other.statement_) {
    other.statement_ = nullptr;
  }
  Statement& operator=(Statement&& other) noexcept {
    std::swap(statement_, other.statement_);
    return *this;
  }
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

// Resets a cached statement when the operation using it is done, whatever the outcome.
class InUse {
 public:
  explicit InUse(sqlite3_stmt* statement) : statement_(statement) {}
  ~InUse() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_;
};

struct CollectionInfo {
  std::int64_t id = 0;
  std::string table;
  std::string insert_sql;  // made once: the restore inserts many rows
  std::vector<std::string> key_paths;
  std::vector<Path> parsed_paths;
  // Whether key column i may hold a complex key. While none does, an equality lookup reads the
  // index alone, in its (key, seq) order, with no sort. Only ever set, except when the catalog is
  // reread, so it never wrongly says no.
  std::vector<bool> may_hold_complex;
  std::unordered_map<std::string, Statement> statements;
};

// One stored document met by a scan: its row and a view of its bytes, valid during the visit.
struct Row {
  std::int64_t seq;
  const bson_t* document;
};

std::string join_lines(const std::vector<std::string>& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += parts[i];
  }
  return joined;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

std::uint64_t effective_limit(std::int64_t limit) {
  if (limit == 0) return 0;
  if (limit < 0)
    return limit == INT64_MIN ? static_cast<std::uint64_t>(INT64_MAX) + 1
                              : static_cast<std::uint64_t>(-limit);
  return static_cast<std::uint64_t>(limit);
}

// Durability of a database file, chosen for how the node uses it. The node empties its database
// and restores the relay's snapshot at every start, so chain state that a crash loses is rebuilt
// anyway: a commit need not be durable the moment it returns. What must never happen is a torn or
// corrupt file, nor a half-written unit of run_in_transaction.
// - journal_mode=WAL: a commit appends its pages to the write-ahead log; a killed process leaves
//   the file and the log consistent, and the next open replays the committed units and drops a
//   unit cut short. Readers of other connections never wait for the writer.
// - synchronous=NORMAL: a commit is not synced to disk; the log is synced before a checkpoint
//   copies it into the file and the file after it. A power cut may lose the last commits but
//   leaves an intact file holding a prefix of them. OFF would sync nothing, and a power cut
//   during a checkpoint could leave file pages half copied: that is the risk not taken.
// - Checkpoints (copying the log into the file, with its two syncs) cost most of a commit when
//   the committing thread runs them itself, which is what SQLite's automatic checkpoint does. So
//   the automatic checkpoint is off and a thread of the engine, with its own connection, runs a
//   passive checkpoint whenever the log holds kCheckpointFrames pages: the node's thread goes on
//   writing meanwhile. Should the log still reach kForegroundCheckpointFrames pages (the
//   checkpointer held up), the committing thread checkpoints as SQLite would, so the log stays
//   bounded; journal_size_limit shrinks a grown log file back when it is reused.
constexpr int kCheckpointFrames = 1000;
constexpr int kForegroundCheckpointFrames = 16 * kCheckpointFrames;
constexpr const char* kJournalSizeLimit = "PRAGMA journal_size_limit=67108864";

// The engine's checkpointing thread and its connection to the same file; see above.
class Checkpointer {
 public:
  explicit Checkpointer(sqlite3* db) : db_(db), thread_([this] { run(); }) {}
  ~Checkpointer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    sqlite3_close(db_);
  }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  void request() {
    {
      std::lock_guard lock(mutex_);
      requested_ = true;
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return requested_ || stopping_; });
      if (stopping_) return;
      requested_ = false;
      lock.unlock();
      // A busy or failed checkpoint is retried at the next request; the committed units are in
      // the log either way.
      (void)sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lock.lock();
    }
  }

  sqlite3* db_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the members it uses exist
};

class SqliteEngine final : public Engine {
 public:
  SqliteEngine(sqlite3* db, IndexPlan plan) : db_(db), plan_(std::move(plan)) {}
  ~SqliteEngine() override {
    // The checkpointer's connection goes first, so that closing the last one folds the log into
    // the file and removes it.
    checkpointer_.reset();
    collections_.clear();
    for (Statement& statement : control_statements_) statement = Statement();
    sqlite3_close(db_);
  }

  // Opens the checkpointer's connection to `file` and hands the log's checkpoints to it.
  Status start_checkpointer(const std::string& file) {
    sqlite3* second = nullptr;
    if (sqlite3_open_v2(file.c_str(), &second, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      std::string message = second ? sqlite3_errmsg(second) : "out of memory";
      sqlite3_close(second);
      return Error{"store: can't open the database: " + message};
    }
    sqlite3_busy_timeout(second, 5000);
    // The connection learns that the file is in WAL mode when it first reads it; until then it
    // would not checkpoint.
    if (sqlite3_exec(second, "PRAGMA synchronous=NORMAL; SELECT count(*) FROM sqlite_schema",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
      Error error{std::string("store: ") + sqlite3_errmsg(second)};
      sqlite3_close(second);
      return error;
    }
    checkpointer_ = std::make_unique<Checkpointer>(second);
    // Replaces SQLite's automatic checkpoint.
    sqlite3_wal_hook(db_, &SqliteEngine::on_commit, this);
    return {};
  }

  Status initialise(bool on_disk) {
    // Pages of 8 KiB hold a typical block (about 4 KiB) whole, so fetching one by its key reads
    // one page rather than a page and an overflow page. It applies to new files only.
    QV_TRY_STATUS(exec("PRAGMA page_size=8192"));
    if (on_disk) {
      QV_TRY_STATUS(exec("PRAGMA journal_mode=WAL"));
      QV_TRY_STATUS(exec("PRAGMA synchronous=NORMAL"));
      QV_TRY_STATUS(exec(kJournalSizeLimit));
    }
    QV_TRY_STATUS(exec("PRAGMA cache_size=-65536"));
    QV_TRY_STATUS(exec("PRAGMA temp_store=MEMORY"));
    sqlite3_busy_timeout(db_, 5000);
    auto version = query_int("PRAGMA user_version");
    if (!version.ok()) return version.take_error();
    if (*version == 0) {
      auto tables = query_int("SELECT count(*) FROM sqlite_schema");
      if (!tables.ok()) return tables.take_error();
      if (*tables != 0) return Error{"store: the file holds another kind of SQLite database"};
      QV_TRY_STATUS(
          exec("CREATE TABLE qv_collections(id INTEGER PRIMARY KEY AUTOINCREMENT, "
               "name BLOB NOT NULL UNIQUE, key_paths TEXT NOT NULL)"));
      QV_TRY_STATUS(exec("PRAGMA user_version=" + std::to_string(kFormatVersion)));
    } else if (*version != kFormatVersion) {
      return Error{"store: the database file has an unknown format"};
    }
    return load_catalog();
  }

  Result<Cursor> find(std::string_view collection, const Document& filter,
                      const FindOptions& options) override {
    auto documents = find_documents(collection, filter, options);
    if (!documents.ok()) return documents.take_error();
    return Cursor::over(std::move(documents.value()));
  }

  Result<std::optional<Document>> find_one(std::string_view collection, const Document& filter,
                                           const FindOptions& options) override {
    FindOptions one{options.sort, options.skip, 1};
    auto documents = find_documents(collection, filter, one);
    if (!documents.ok()) return documents.take_error();
    if (documents->empty()) return std::optional<Document>();
    return std::optional<Document>(std::move(documents->front()));
  }

  Status insert_one(std::string_view collection, const Document& document) override {
    auto prepared = prepare_insert(*document.bson());
    if (!prepared.ok()) return prepared.take_error();
    const bson_t& stored = prepared.value() ? *prepared.value()->bson() : *document.bson();
    std::lock_guard lock(mutex_);
    Transaction transaction(*this);
    QV_TRY_STATUS(transaction.begin_for(lookup(collection) != nullptr ? 1 : 2));
    auto info = ensure_collection(collection);
    if (!info.ok()) return info.take_error();
    QV_TRY_STATUS(insert_row(**info, stored));
    return transaction.commit();
  }

  Status run_in_transaction(const std::function<Status()>& work) override {
    std::lock_guard lock(mutex_);
    Transaction transaction(*this);
    QV_TRY_STATUS(transaction.begin());
    ++unit_depth_;
    struct Leave {
      int& depth;
      ~Leave() { --depth; }
    };
    Status result;
    {
      Leave leave{unit_depth_};
      result = work();
    }
    // A failure inside undoes the whole unit when `transaction` goes out of scope.
    if (!result.ok()) return result;
    return transaction.commit();
  }

  Result<UpdateResult> replace_one(std::string_view collection, const Document& filter,
                                   const Document& replacement) override {
    auto parsed = Filter::parse(filter);
    if (!parsed.ok()) return parsed.take_error();
    return modify(collection, *parsed, false,
                  [&](const bson_t& old) { return replacement_of(old, replacement); });
  }

  Result<UpdateResult> update_one(std::string_view collection, const Document& filter,
                                  const Document& update) override {
    return update_matches(collection, filter, update, false);
  }

  Result<UpdateResult> update_many(std::string_view collection, const Document& filter,
                                   const Document& update) override {
    return update_matches(collection, filter, update, true);
  }

  Result<std::uint64_t> delete_one(std::string_view collection, const Document& filter) override {
    return delete_matches(collection, filter, false);
  }

  Result<std::uint64_t> delete_many(std::string_view collection, const Document& filter) override {
    return delete_matches(collection, filter, true);
  }

  Result<std::uint64_t> count(std::string_view collection, const Document& filter) override {
    auto parsed = Filter::parse(filter);
    if (!parsed.ok()) return parsed.take_error();
    std::lock_guard lock(mutex_);
    CollectionInfo* info = lookup(collection);
    if (info == nullptr) return std::uint64_t{0};
    if (parsed->empty()) {
      auto counted = query_int("SELECT count(*) FROM " + info->table);
      if (!counted.ok()) return counted.take_error();
      return static_cast<std::uint64_t>(*counted);
    }
    std::uint64_t matches = 0;
    QV_TRY_STATUS(scan(*info, *parsed, [&](const Row& row) {
      if (parsed->matches(*row.document)) ++matches;
      return true;
    }));
    return matches;
  }

  Result<Cursor> aggregate(std::string_view collection,
                           const std::vector<Document>& pipeline) override {
    auto group = MinGroup::parse(pipeline);
    if (!group.ok()) return group.take_error();
    std::lock_guard lock(mutex_);
    std::vector<Document> results;
    if (CollectionInfo* info = lookup(collection)) {
      auto everything = Filter::parse(Document());
      QV_TRY_STATUS(scan(*info, *everything, [&](const Row& row) {
        group->add(*row.document);
        return true;
      }));
    }
    if (auto result = group->result()) results.push_back(std::move(*result));
    return Cursor::over(std::move(results));
  }

  Status drop_collection(std::string_view collection) override {
    std::lock_guard lock(mutex_);
    CollectionInfo* info = lookup(collection);
    if (info == nullptr) return {};
    Transaction transaction(*this);
    QV_TRY_STATUS(transaction.begin());
    QV_TRY_STATUS(remove_collection(*info));
    QV_TRY_STATUS(transaction.commit());
    collections_.erase(collections_.find(collection));
    return {};
  }

  Status restore(std::string_view collection, const std::filesystem::path& dump_file) override {
    std::FILE* file = std::fopen(dump_file.c_str(), "rb");
    if (file == nullptr) return Error{"store: can't open the dump file"};
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, &std::fclose);
    std::setvbuf(file, nullptr, _IOFBF, 1 << 20);

    std::lock_guard lock(mutex_);
    Transaction transaction(*this);
    QV_TRY_STATUS(transaction.begin());
    if (CollectionInfo* old = lookup(collection)) {
      QV_TRY_STATUS(remove_collection(*old));
      collections_.erase(collections_.find(collection));
    }
    // The indexes are kept up row by row: with a block held whole on its page, building them
    // afterwards would read every document again.
    auto info = ensure_collection(collection);
    if (!info.ok()) return info.take_error();
    std::vector<std::uint8_t> buffer;
    while (true) {
      std::uint8_t head[4];
      std::size_t got = std::fread(head, 1, 4, file);
      if (got == 0 && std::feof(file)) break;
      if (got != 4) return Error{"store: the dump file ends inside a document"};
      std::uint32_t length =
          static_cast<std::uint32_t>(head[0]) | static_cast<std::uint32_t>(head[1]) << 8 |
          static_cast<std::uint32_t>(head[2]) << 16 | static_cast<std::uint32_t>(head[3]) << 24;
      if (length < 5 || length > kMaxDocumentSize) {
        return Error{"store: the dump file holds a document of impossible length"};
      }
      buffer.resize(length);
      std::memcpy(buffer.data(), head, 4);
      if (std::fread(buffer.data() + 4, 1, length - 4, file) != length - 4) {
        return Error{"store: the dump file ends inside a document"};
      }
      bson_t view;
      if (!bson_init_static(&view, buffer.data(), length)) {
        return Error{"store: the dump file holds a malformed document"};
      }
      auto prepared = prepare_insert(view);
      if (!prepared.ok()) {
        return Error{"store: the dump file holds a malformed document (" + prepared.error() + ")"};
      }
      if (Status inserted = insert_row(**info, prepared.value() ? *prepared.value()->bson() : view);
          !inserted.ok()) {
        if (sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE) {
          return Error{"store: the dump file holds two documents with the same _id"};
        }
        return inserted;
      }
    }
    if (std::ferror(file)) return Error{"store: can't read the dump file"};
    return transaction.commit();
  }

  Status drop_database() override {
    std::lock_guard lock(mutex_);
    Transaction transaction(*this);
    QV_TRY_STATUS(transaction.begin());
    for (auto& [name, info] : collections_) QV_TRY_STATUS(remove_collection(*info));
    QV_TRY_STATUS(transaction.commit());
    collections_.clear();
    return {};
  }

 private:
  // After each commit to the log, with the pages it holds.
  static int on_commit(void* self, sqlite3* db, const char* name, int frames) {
    auto* engine = static_cast<SqliteEngine*>(self);
    if (frames >= kForegroundCheckpointFrames) {
      (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (frames >= kCheckpointFrames) {
      engine->checkpointer_->request();
    }
    return SQLITE_OK;
  }

  // BEGIN IMMEDIATE ... COMMIT, rolled back (and the catalog reread) when not committed. Inside
  // a unit of run_in_transaction it is a savepoint instead, so that an operation that fails there
  // still changes nothing while the unit goes on.
  class Transaction {
   public:
    explicit Transaction(SqliteEngine& engine) : engine_(engine) {}
    ~Transaction() {
      if (open_) {
        // A failed rollback leaves SQLite to roll back on its own; the catalog is reread anyway.
        if (nested_) {
          (void)engine_.run_cached(Control::rollback_to_savepoint);
          (void)engine_.run_cached(Control::release_savepoint);
        } else {
          (void)engine_.run_cached(Control::rollback);
        }
        if (!engine_.load_catalog().ok()) qv::fatal("store: rereading the catalog failed");
      }
    }
    Status begin() { return begin_for(2); }
    // For an operation that writes with `statements` SQL statements. Inside a unit, one
    // statement needs no savepoint: SQLite undoes a failed statement whole by itself.
    Status begin_for(std::size_t statements) {
      nested_ = engine_.unit_depth_ > 0;
      if (nested_) {
        // An I/O failure can make SQLite roll back the whole transaction; the unit is then lost
        // and nothing more may be written as if it went on.
        if (sqlite3_get_autocommit(engine_.db_) != 0) {
          return Error{"store: the transaction of the unit was rolled back"};
        }
        if (statements <= 1) return {};
      }
      QV_TRY_STATUS(engine_.run_cached(nested_ ? Control::savepoint : Control::begin));
      open_ = true;
      return {};
    }
    Status commit() {
      if (!open_) return {};
      QV_TRY_STATUS(engine_.run_cached(nested_ ? Control::release_savepoint : Control::commit));
      open_ = false;
      return {};
    }

   private:
    SqliteEngine& engine_;
    bool open_ = false;
    bool nested_ = false;
  };

  enum class Control {
    begin,
    commit,
    rollback,
    savepoint,
    release_savepoint,
    rollback_to_savepoint
  };

  // The transaction control statements, prepared once: they run around every write.
  Status run_cached(Control control) {
    static constexpr const char* kSql[] = {"BEGIN IMMEDIATE",
                                           "COMMIT",
                                           "ROLLBACK",
                                           "SAVEPOINT qv_operation",
                                           "RELEASE qv_operation",
                                           "ROLLBACK TO qv_operation"};
    Statement& statement = control_statements_[static_cast<std::size_t>(control)];
    if (statement.get() == nullptr) {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v3(db_, kSql[static_cast<std::size_t>(control)], -1,
                             SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
        return engine_error();
      }
      statement = Statement(raw);
    }
    InUse use(statement.get());
    if (sqlite3_step(use.get()) != SQLITE_DONE) return engine_error();
    return {};
  }

  Error engine_error() const { return Error{std::string("store: ") + sqlite3_errmsg(db_)}; }

  Status exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      Error error{std::string("store: ") + (message ? message : sqlite3_errmsg(db_))};
      sqlite3_free(message);
      return error;
    }
    return {};
  }

  Result<std::int64_t> query_int(const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      return engine_error();
    }
    Statement statement(raw);
    if (sqlite3_step(raw) != SQLITE_ROW) return engine_error();
    return sqlite3_column_int64(raw, 0);
  }

  Result<sqlite3_stmt*> cached(CollectionInfo& info, const std::string& sql) {
    auto found = info.statements.find(sql);
    if (found != info.statements.end()) return found->second.get();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) !=
        SQLITE_OK) {
      return engine_error();
    }
    info.statements.emplace(sql, Statement(raw));
    return raw;
  }

  Status load_catalog() {
    collections_.clear();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT id, name, key_paths FROM qv_collections", -1, &raw,
                           nullptr) != SQLITE_OK) {
      return engine_error();
    }
    Statement statement(raw);
    int step;
    while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
      auto info = std::make_unique<CollectionInfo>();
      info->id = sqlite3_column_int64(raw, 0);
      std::string name(static_cast<const char*>(sqlite3_column_blob(raw, 1)),
                       sqlite3_column_bytes(raw, 1));
      info->table = "c" + std::to_string(info->id);
      info->key_paths = split_lines({reinterpret_cast<const char*>(sqlite3_column_text(raw, 2)),
                                     static_cast<std::size_t>(sqlite3_column_bytes(raw, 2))});
      for (const std::string& path : info->key_paths)
        info->parsed_paths.push_back(split_path(path));
      collections_.emplace(std::move(name), std::move(info));
    }
    if (step != SQLITE_DONE) return engine_error();
    for (auto& [name, info] : collections_) {
      info->may_hold_complex.assign(info->key_paths.size(), false);
      for (std::size_t i = 0; i < info->key_paths.size(); ++i) {
        auto found = query_int("SELECT EXISTS(SELECT 1 FROM " + info->table + " WHERE k" +
                               std::to_string(i) + "=x'FF')");
        if (!found.ok()) return found.take_error();
        info->may_hold_complex[i] = *found != 0;
      }
    }
    return {};
  }

  CollectionInfo* lookup(std::string_view collection) {
    auto found = collections_.find(collection);
    return found == collections_.end() ? nullptr : found->second.get();
  }

  // Inside a write transaction: the collection, created with its indexes if missing.
  Result<CollectionInfo*> ensure_collection(std::string_view collection) {
    if (CollectionInfo* info = lookup(collection)) return info;
    auto info = std::make_unique<CollectionInfo>();
    if (auto planned = plan_.find(collection); planned != plan_.end()) {
      info->key_paths = planned->second;
    }
    for (const std::string& path : info->key_paths) info->parsed_paths.push_back(split_path(path));
    info->may_hold_complex.assign(info->key_paths.size(), false);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "INSERT INTO qv_collections(name, key_paths) VALUES(?1, ?2)", -1,
                           &raw, nullptr) != SQLITE_OK) {
      return engine_error();
    }
    Statement statement(raw);
    std::string joined = join_lines(info->key_paths);
    sqlite3_bind_blob(raw, 1, collection.data(), static_cast<int>(collection.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(raw, 2, joined.data(), static_cast<int>(joined.size()), SQLITE_STATIC);
    if (sqlite3_step(raw) != SQLITE_DONE) return engine_error();
    info->id = sqlite3_last_insert_rowid(db_);
    info->table = "c" + std::to_string(info->id);
    // The key columns come before the document: a row's keys then sit on its first page, and
    // reading them (building an index, probing for complex keys) never walks a large document.
    std::string create =
        "CREATE TABLE " + info->table + "(seq INTEGER PRIMARY KEY, id_key BLOB NOT NULL";
    for (std::size_t i = 0; i < info->key_paths.size(); ++i) create += ", k" + std::to_string(i);
    create += ", doc BLOB NOT NULL)";
    QV_TRY_STATUS(exec(create));
    QV_TRY_STATUS(create_indexes(*info));
    CollectionInfo* result = info.get();
    collections_.emplace(std::string(collection), std::move(info));
    return result;
  }

  Status create_indexes(CollectionInfo& info) {
    QV_TRY_STATUS(exec("CREATE UNIQUE INDEX " + info.table + "_id ON " + info.table + "(id_key)"));
    for (std::size_t i = 0; i < info.key_paths.size(); ++i) {
      std::string column = "k" + std::to_string(i);
      QV_TRY_STATUS(exec("CREATE INDEX " + info.table + "_" + column + " ON " + info.table + "(" +
                         column + " DESC, seq)"));
    }
    return {};
  }

  Status remove_collection(CollectionInfo& info) {
    info.statements.clear();
    QV_TRY_STATUS(exec("DROP TABLE " + info.table));
    return exec("DELETE FROM qv_collections WHERE id=" + std::to_string(info.id));
  }

  void bind_key(sqlite3_stmt* statement, int index, const IndexKey& key) {
    switch (key.kind) {
      case IndexKey::Kind::missing:
        sqlite3_bind_null(statement, index);
        break;
      case IndexKey::Kind::integer:
        sqlite3_bind_int64(statement, index, key.integer);
        break;
      case IndexKey::Kind::real:
        sqlite3_bind_double(statement, index, key.real);
        break;
      case IndexKey::Kind::text:
        sqlite3_bind_text(statement, index, key.text.data(), static_cast<int>(key.text.size()),
                          SQLITE_STATIC);
        break;
      case IndexKey::Kind::complex:
        sqlite3_bind_blob(statement, index, &kComplexKey, 1, SQLITE_STATIC);
        break;
    }
  }

  void bind_keys(CollectionInfo& info, sqlite3_stmt* statement, const bson_t& document) {
    for (std::size_t i = 0; i < info.parsed_paths.size(); ++i) {
      const IndexKey key = index_key(document, info.parsed_paths[i]);
      if (key.kind == IndexKey::Kind::complex) info.may_hold_complex[i] = true;
      bind_key(statement, static_cast<int>(i + 3), key);
    }
  }

  Status insert_row(CollectionInfo& info, const bson_t& document) {
    if (info.insert_sql.empty()) {
      std::string sql = "INSERT INTO " + info.table + "(id_key, doc";
      std::string values = ") VALUES(?1, ?2";
      for (std::size_t i = 0; i < info.key_paths.size(); ++i) {
        sql += ", k" + std::to_string(i);
        values += ", ?" + std::to_string(i + 3);
      }
      info.insert_sql = sql + values + ")";
    }
    auto statement = cached(info, info.insert_sql);
    if (!statement.ok()) return statement.take_error();
    InUse use(*statement);
    std::string id = identity_of(document);
    sqlite3_bind_blob(use.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_blob(use.get(), 2, bson_get_data(&document), static_cast<int>(document.len),
                      SQLITE_STATIC);
    bind_keys(info, use.get(), document);
    if (sqlite3_step(use.get()) != SQLITE_DONE) {
      if (sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE) {
        return Error{"store: a document with this _id already exists"};
      }
      return engine_error();
    }
    return {};
  }

  // Which indexed columns a rewrite changes: only those are written, so the indexes of the
  // others (the `_id` one, a wallet whose balance alone moved) are left alone.
  struct ChangedColumns {
    bool id = true;
    std::vector<bool> keys;
  };

  static bool same_key(const IndexKey& a, const IndexKey& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
      case IndexKey::Kind::missing:
        return true;
      case IndexKey::Kind::integer:
        return a.integer == b.integer;
      case IndexKey::Kind::real:
        return a.real == b.real;
      case IndexKey::Kind::text:
        return a.text == b.text;
      case IndexKey::Kind::complex:
        return false;
    }
    return false;
  }

  static ChangedColumns changed_columns(const CollectionInfo& info, const bson_t& old_document,
                                        const bson_t& new_document) {
    ChangedColumns changed;
    changed.id = identity_of(old_document) != identity_of(new_document);
    changed.keys.resize(info.parsed_paths.size());
    for (std::size_t i = 0; i < info.parsed_paths.size(); ++i) {
      changed.keys[i] = !same_key(index_key(old_document, info.parsed_paths[i]),
                                  index_key(new_document, info.parsed_paths[i]));
    }
    return changed;
  }

  Status rewrite_row(CollectionInfo& info, std::int64_t seq, const bson_t& document,
                     const ChangedColumns& changed) {
    std::string sql = "UPDATE " + info.table + " SET doc=?2";
    if (changed.id) sql += ", id_key=?1";
    for (std::size_t i = 0; i < info.key_paths.size(); ++i) {
      if (changed.keys[i]) sql += ", k" + std::to_string(i) + "=?" + std::to_string(i + 3);
    }
    sql += " WHERE seq=?" + std::to_string(info.key_paths.size() + 3);
    auto statement = cached(info, sql);
    if (!statement.ok()) return statement.take_error();
    InUse use(*statement);
    std::string id = identity_of(document);
    if (changed.id) {
      sqlite3_bind_blob(use.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    }
    sqlite3_bind_blob(use.get(), 2, bson_get_data(&document), static_cast<int>(document.len),
                      SQLITE_STATIC);
    for (std::size_t i = 0; i < info.parsed_paths.size(); ++i) {
      if (!changed.keys[i]) continue;
      const IndexKey key = index_key(document, info.parsed_paths[i]);
      if (key.kind == IndexKey::Kind::complex) info.may_hold_complex[i] = true;
      bind_key(use.get(), static_cast<int>(i + 3), key);
    }
    sqlite3_bind_int64(use.get(), static_cast<int>(info.key_paths.size() + 3), seq);
    if (sqlite3_step(use.get()) != SQLITE_DONE) return engine_error();
    return {};
  }

  Status delete_row(CollectionInfo& info, std::int64_t seq) {
    auto statement = cached(info, "DELETE FROM " + info.table + " WHERE seq=?1");
    if (!statement.ok()) return statement.take_error();
    InUse use(*statement);
    sqlite3_bind_int64(use.get(), 1, seq);
    if (sqlite3_step(use.get()) != SQLITE_DONE) return engine_error();
    return {};
  }

  // Runs `sql` (already bound) and hands each row (seq, doc) to `visit` until it says stop.
  template <typename Visit>
  Status visit_rows(sqlite3_stmt* statement, Visit&& visit) {
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      const void* blob = sqlite3_column_blob(statement, 1);
      int size = sqlite3_column_bytes(statement, 1);
      bson_t view;
      if (blob == nullptr ||
          !bson_init_static(&view, static_cast<const uint8_t*>(blob), static_cast<size_t>(size))) {
        return Error{"store: a stored document is damaged"};
      }
      if (!visit(Row{sqlite3_column_int64(statement, 0), &view})) return {};
    }
    if (step != SQLITE_DONE) return engine_error();
    return {};
  }

  // Every stored document that may match, in natural order: all of them, or when the filter holds
  // an equality on an indexed path, those the index gives (plus the ones it marks complex).
  template <typename Visit>
  Status scan(CollectionInfo& info, const Filter& filter, Visit&& visit) {
    for (std::size_t i = 0; i < info.key_paths.size(); ++i) {
      const bson_iter_t* value = filter.equality_on(info.key_paths[i]);
      if (value == nullptr) continue;
      std::string column = "k" + std::to_string(i);
      auto statement = cached(info, "SELECT seq, doc FROM " + info.table + " WHERE " + column +
                                        (info.may_hold_complex[i] ? " IN (?1, x'FF')" : "=?1") +
                                        " ORDER BY seq");
      if (!statement.ok()) return statement.take_error();
      InUse use(*statement);
      bind_key(use.get(), 1, *lookup_key(*value));
      return visit_rows(use.get(), visit);
    }
    auto statement = cached(info, "SELECT seq, doc FROM " + info.table + " ORDER BY seq");
    if (!statement.ok()) return statement.take_error();
    InUse use(*statement);
    return visit_rows(use.get(), visit);
  }

  static Document copy_row(const Row& row) { return Document::copy_of(*row.document); }

  Result<std::vector<Document>> find_documents(std::string_view collection,
                                               const Document& filter_document,
                                               const FindOptions& options) {
    if (options.skip < 0) return Error{"store: skip must not be negative"};
    auto filter = Filter::parse(filter_document);
    if (!filter.ok()) return filter.take_error();
    auto sort = Sort::parse(options.sort);
    if (!sort.ok()) return sort.take_error();
    std::uint64_t limit = effective_limit(options.limit);
    std::uint64_t skip = static_cast<std::uint64_t>(options.skip);

    std::lock_guard lock(mutex_);
    std::vector<Document> found;
    CollectionInfo* info = lookup(collection);
    if (info == nullptr) return found;

    if (sort->size() == 1 && filter->empty()) {
      for (std::size_t i = 0; i < info->key_paths.size(); ++i) {
        if (info->key_paths[i] != sort->dotted(0)) continue;
        auto indexed = sorted_by_index(*info, i, sort->descending(0), skip, limit, found);
        if (!indexed.ok()) return indexed.take_error();
        if (*indexed) return found;
        break;
      }
    }
    if (sort->empty()) {
      std::uint64_t skipped = 0;
      QV_TRY_STATUS(scan(*info, *filter, [&](const Row& row) {
        if (!filter->matches(*row.document)) return true;
        if (skipped < skip) {
          ++skipped;
          return true;
        }
        found.push_back(copy_row(row));
        return limit == 0 || found.size() < limit;
      }));
      return found;
    }
    QV_TRY_STATUS(scan(*info, *filter, [&](const Row& row) {
      if (filter->matches(*row.document)) found.push_back(copy_row(row));
      return true;
    }));
    sort->apply(found);
    if (skip >= found.size()) return std::vector<Document>();
    found.erase(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(skip));
    if (limit != 0 && found.size() > limit) found.resize(limit);
    return found;
  }

  // The documents sorted by key column `i` straight from its index; false (nothing read) when a
  // complex key makes the index order differ from MongoDB's.
  Result<bool> sorted_by_index(CollectionInfo& info, std::size_t i, bool descending,
                               std::uint64_t skip, std::uint64_t limit,
                               std::vector<Document>& found) {
    std::string column = "k" + std::to_string(i);
    if (info.may_hold_complex[i]) {
      auto probe = cached(info, "SELECT 1 FROM " + info.table + " WHERE " + column + "=x'FF'");
      if (!probe.ok()) return probe.take_error();
      InUse use(*probe);
      int step = sqlite3_step(use.get());
      if (step == SQLITE_ROW) return false;
      if (step != SQLITE_DONE) return engine_error();
    }
    auto statement = cached(info, "SELECT seq, doc FROM " + info.table + " ORDER BY " + column +
                                      (descending ? " DESC" : " ASC") + ", seq LIMIT ?1 OFFSET ?2");
    if (!statement.ok()) return statement.take_error();
    InUse use(*statement);
    sqlite3_bind_int64(use.get(), 1, limit == 0 ? -1 : static_cast<std::int64_t>(limit));
    sqlite3_bind_int64(use.get(), 2, static_cast<std::int64_t>(skip));
    QV_TRY_STATUS(visit_rows(use.get(), [&](const Row& row) {
      found.push_back(copy_row(row));
      return true;
    }));
    return true;
  }

  // Rewrites the first (or every) match with what `change` makes of it, in one transaction.
  template <typename Change>
  Result<UpdateResult> modify(std::string_view collection, const Filter& filter, bool many,
                              Change&& change) {
    std::lock_guard lock(mutex_);
    UpdateResult result;
    CollectionInfo* info = lookup(collection);
    if (info == nullptr) return result;
    Transaction transaction(*this);
    if (unit_depth_ == 0) QV_TRY_STATUS(transaction.begin());
    // Rows are rewritten after the scan, so that a scan over an index never meets its own writes.
    struct Rewrite {
      std::int64_t seq;
      Document document;
      ChangedColumns changed;
    };
    std::vector<Rewrite> rewrites;
    std::optional<Error> failure;
    QV_TRY_STATUS(scan(*info, filter, [&](const Row& row) {
      if (!filter.matches(*row.document)) return true;
      ++result.matched;
      auto changed = change(*row.document);
      if (!changed.ok()) {
        failure = changed.take_error();
        return false;
      }
      const Document& updated = changed.value();
      if (updated.size() != row.document->len ||
          std::memcmp(updated.data(), bson_get_data(row.document), updated.size()) != 0) {
        ChangedColumns columns = changed_columns(*info, *row.document, *updated.bson());
        rewrites.push_back({row.seq, std::move(changed.value()), std::move(columns)});
      }
      return many;
    }));
    if (failure) return *failure;
    if (unit_depth_ > 0) QV_TRY_STATUS(transaction.begin_for(rewrites.size()));
    for (const Rewrite& rewrite : rewrites) {
      QV_TRY_STATUS(rewrite_row(*info, rewrite.seq, *rewrite.document.bson(), rewrite.changed));
    }
    result.modified = rewrites.size();
    QV_TRY_STATUS(transaction.commit());
    return result;
  }

  Result<UpdateResult> update_matches(std::string_view collection, const Document& filter,
                                      const Document& update, bool many) {
    auto parsed = Filter::parse(filter);
    if (!parsed.ok()) return parsed.take_error();
    auto parsed_update = Update::parse(update);
    if (!parsed_update.ok()) return parsed_update.take_error();
    return modify(collection, *parsed, many,
                  [&](const bson_t& old) { return parsed_update->apply(old); });
  }

  Result<std::uint64_t> delete_matches(std::string_view collection, const Document& filter,
                                       bool many) {
    auto parsed = Filter::parse(filter);
    if (!parsed.ok()) return parsed.take_error();
    std::lock_guard lock(mutex_);
    CollectionInfo* info = lookup(collection);
    if (info == nullptr) return std::uint64_t{0};
    Transaction transaction(*this);
    if (unit_depth_ == 0) QV_TRY_STATUS(transaction.begin());
    std::vector<std::int64_t> doomed;
    QV_TRY_STATUS(scan(*info, *parsed, [&](const Row& row) {
      if (!parsed->matches(*row.document)) return true;
      doomed.push_back(row.seq);
      return many;
    }));
    if (unit_depth_ > 0) QV_TRY_STATUS(transaction.begin_for(doomed.size()));
    for (std::int64_t seq : doomed) QV_TRY_STATUS(delete_row(*info, seq));
    QV_TRY_STATUS(transaction.commit());
    return static_cast<std::uint64_t>(doomed.size());
  }

  sqlite3* db_;
  std::unique_ptr<Checkpointer> checkpointer_;  // for a file only
  IndexPlan plan_;
  // Recursive, so that the operations of a unit run by run_in_transaction, which holds it
  // throughout, take it again on the same thread; other threads wait for the whole unit.
  std::recursive_mutex mutex_;
  int unit_depth_ = 0;  // units of run_in_transaction open on the holding thread
  Statement control_statements_[6];
  std::map<std::string, std::unique_ptr<CollectionInfo>, std::less<>> collections_;
};

}  // namespace

namespace {

// The file is made (or kept) readable and writable by its owner only, before the engine opens
// it: the engine gives its -wal and -shm files the mode of the database file.
Status make_private_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return Error{std::string("store: can't open the database: ") + std::strerror(errno)};
  }
  const int changed = ::fchmod(fd, 0600);
  const int error = errno;
  ::close(fd);
  if (changed != 0) {
    return Error{std::string("store: can't make the database private: ") + std::strerror(error)};
  }
  return ok_status();
}

}  // namespace

IndexPlan node_index_plan() {
  return {
      {"Blocks", {"header.number", "header.hash"}},
      {"persons", {"wallet"}},
      {"reciepts", {"hash"}},
      {"validators", {"peerid"}},
      {"outnodes", {"peerid"}},
  };
}

Result<std::shared_ptr<Engine>> open_sqlite_engine(const std::filesystem::path& file,
                                                   IndexPlan plan) {
  bool on_disk = !file.empty();
  std::string name = on_disk ? file.string() : ":memory:";
  if (on_disk) QV_TRY_STATUS(make_private_file(file));
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(name.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return Error{"store: can't open the database: " + message};
  }
  auto engine = std::make_shared<SqliteEngine>(db, std::move(plan));
  if (Status ready = engine->initialise(on_disk); !ready.ok()) return ready.take_error();
  if (on_disk) {
    if (Status started = engine->start_checkpointer(name); !started.ok()) {
      return started.take_error();
    }
  }
  return std::shared_ptr<Engine>(std::move(engine));
}

}  // namespace qv::store
