// The node's local document database, as the rest of the program sees it: a small MongoDB-shaped
// client (database handle, collections, find with filter/sort/skip/limit and a cursor, find_one,
// insert_one, replace_one, update_one/update_many with `$set`, delete_one/delete_many, count, one
// `$group`/`$min` aggregation, drop, and the restore of a BSON dump file).
//
// Documents are libbson documents held by `Document`, which owns its bson_t, so no caller frees
// one by hand. Filters, sorts, updates and replacements are Documents too, built with libbson
// (BCON_NEW, bson_append_*) and handed over with `Document::adopt`, or parsed from extended JSON.
//
// Who calls it: the node task, the event loop, the gossip handler and the front end's commands,
// all at the same time. The engine behind a Database is chosen when it is opened (embedded
// SQLite here; a server engine can sit behind the same `Engine` interface, engine.h).
//
// Threads: Database and Collection are cheap value handles (a shared engine pointer and a name);
// copy them freely and call any method from any thread at once. Every operation is atomic: a find
// sees the collection as it stood at one moment, an update_many changes all its matches or none, a
// restore replaces the whole collection or nothing. A Cursor belongs to one thread at a time and
// keeps yielding what its find saw, whatever is written meanwhile.
//
// Failures: every operation gives a qv::Status or qv::Result whose text is the engine's own short
// description ("store: ..."). Callers replace it with their own texts; nothing here logs.
//
// Matching, as MongoDB does it for the kinds the node uses:
//   - a filter is {path: value, ...}, all terms must hold; a path may be dotted ("header.hash") and
//     reaches into embedded documents and arrays; {path: {"$eq": value}} is the same as
//     {path: value}; {path: {"$regex": pattern}} matches strings holding the pattern, where the
//     pattern must be literal text with metacharacters escaped by a backslash (escape_regex makes
//     one from any text; other regular expression syntax is refused, so outside text can never
//     change what a query does);
//   - values compare by BSON type order (MinKey, null, numbers, strings, documents, arrays, binary,
//     ObjectId, booleans, dates, timestamps, regular expressions, MaxKey); numbers compare by value
//     across int32, int64 and double (5 == 5L == 5.0); a null value matches a missing field;
//   - a sort {path: 1 or -1, ...} orders by those keys, missing fields lowest, and keeps the
//   natural
//     (insertion) order between equals; no sort means natural order.
// Documents keep their field order and element types: int32 stays int32, int64 stays int64.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qv::store {

// One BSON document, owned. Copying copies the bytes; moving is cheap. A moved-from Document is
// empty ({}). The bson_t stays valid as long as the Document and is never shared between two.
class Document {
 public:
  // An empty document {}.
  Document();
  ~Document();
  Document(const Document& other);
  Document& operator=(const Document& other);
  Document(Document&& other) noexcept;
  Document& operator=(Document&& other) noexcept;

  // Takes ownership of a bson_t made by bson_new, bson_copy, BCON_NEW or bson_new_from_json.
  // A null pointer (what BCON_NEW never gives) stops the program: it is a broken invariant.
  static Document adopt(bson_t* owned);
  static Document copy_of(const bson_t& source);
  // Copies bytes that must form one well-formed BSON document (structure and UTF-8 checked).
  static Result<Document> from_bytes(std::span<const std::uint8_t> bytes);
  // Parses MongoDB extended JSON, e.g. {"waiting": {"$numberLong": "3"}}. For tests and for
  // filters written as text; the error is libbson's message.
  static Result<Document> from_json(std::string_view json);

  const bson_t* bson() const { return bson_; }
  // For appending with bson_append_*; the Document still owns it.
  bson_t* mutable_bson() { return bson_; }
  const std::uint8_t* data() const;
  std::size_t size() const;
  bool empty() const;  // true for {}
  // Canonical extended JSON, for tests and diagnostics.
  std::string to_json() const;

  // Byte-for-byte equality: same fields, same order, same element types and values.
  friend bool operator==(const Document& a, const Document& b);

 private:
  bson_t* bson_;
};

// Options of a find. skip and limit are signed 64-bit as MongoDB takes them: a negative skip is
// refused; a limit of 0 means no limit and a negative limit its absolute value.
struct FindOptions {
  Document sort;  // {} = natural (insertion) order
  std::int64_t skip = 0;
  std::int64_t limit = 0;
};

// What a replace or update did. A filter that matches nothing is no failure: matched is then 0.
struct UpdateResult {
  std::uint64_t matched = 0;
  std::uint64_t modified = 0;
};

// Where a Cursor takes its documents from; engines and test wrappers implement it.
class CursorSource {
 public:
  virtual ~CursorSource() = default;
  virtual Result<std::optional<Document>> next() = 0;
};

// The results of a find or aggregate, read one document at a time. next() gives the next
// document, none at the end, or an error; after an error or the end it keeps giving the same.
// Move-only; one thread at a time.
class Cursor {
 public:
  explicit Cursor(std::unique_ptr<CursorSource> source);
  // A cursor over documents already in hand (what engines that read eagerly return).
  static Cursor over(std::vector<Document> documents);

  Result<std::optional<Document>> next();

 private:
  std::unique_ptr<CursorSource> source_;
  std::optional<Error> failure_;
  bool finished_ = false;
};

class Engine;

// A collection of a database: a name and the engine. Collections come into being with their first
// write and are empty until then; reading one that does not exist finds nothing.
// Names must be non-empty, hold no "$" and no NUL, and not begin with "system."; every operation
// on another name fails.
class Collection {
 public:
  Collection(std::shared_ptr<Engine> engine, std::string name);

  const std::string& name() const { return name_; }

  Result<Cursor> find(const Document& filter, const FindOptions& options = {}) const;
  // The first document that find with these options (limit 1) would yield, or none.
  Result<std::optional<Document>> find_one(const Document& filter,
                                           const FindOptions& options = {}) const;
  // Stores a copy of the document at the end of the natural order. An `_id` is made (a new
  // ObjectId) and put first when the document has none; an `_id` it has is moved to the front, as
  // the server does. Refused: a duplicate `_id`, an `_id` that is an array or regular expression.
  Status insert_one(const Document& document) const;
  // Replaces the first match (natural order) by `replacement`, keeping its `_id` and its place in
  // the natural order. No upsert. The replacement must hold no top-level "$" field, and an `_id`
  // in it must equal the one it replaces.
  Result<UpdateResult> replace_one(const Document& filter, const Document& replacement) const;
  // `update` is {"$set": {path: value, ...}}: existing fields keep their position, new fields
  // are added at the end (dotted paths create the embedded documents they need). `_id` can't be
  // changed. update_one changes the first match (natural order), update_many every match.
  Result<UpdateResult> update_one(const Document& filter, const Document& update) const;
  Result<UpdateResult> update_many(const Document& filter, const Document& update) const;
  // Deletes the first match (natural order) / every match; gives how many were deleted.
  Result<std::uint64_t> delete_one(const Document& filter) const;
  Result<std::uint64_t> delete_many(const Document& filter) const;
  Result<std::uint64_t> count(const Document& filter) const;
  // The one pipeline shape the node runs: a single stage
  //   {"$group": {"_id": null, <name>: {"$min": "$<path>"}, ...}}
  // which yields one document {_id: null, <name>: smallest value, ...} (keys in the stage's
  // order; the smallest by BSON comparison, keeping its stored type; null and missing values
  // ignored; null when there is no other value), or no document at all on an empty collection.
  // Any other pipeline is refused.
  Result<Cursor> aggregate(const std::vector<Document>& pipeline) const;
  // Removes the collection; dropping one that does not exist succeeds.
  Status drop() const;
  // Loads a BSON dump file as `mongorestore --drop` does: afterwards the collection holds exactly
  // the file's documents, in file order. The whole file is checked first: a file that is not a
  // clean sequence of well-formed BSON documents (truncated, trailing bytes, bad lengths or
  // UTF-8, duplicate `_id`) is refused and the collection stays as it was.
  Status restore(const std::filesystem::path& dump_file) const;

 private:
  std::shared_ptr<Engine> engine_;
  std::string name_;
};

// The handle of one open database. Cheap to copy; the engine lives as long as any handle or
// collection made from it.
class Database {
 public:
  explicit Database(std::shared_ptr<Engine> engine);

  Collection collection(std::string_view name) const;
  // Removes every collection.
  Status drop() const;

  // Runs `work` as one atomic unit: other threads see all of its operations or none of them and
  // wait while it runs. When `work` gives a failure, everything it changed is undone and that
  // failure is the result; otherwise the unit is committed, and a failing commit (which undoes
  // it all) is the result. Each operation inside stays atomic on its own: one that fails
  // changes nothing, and `work` may go on after it. A unit run inside another is part of it: its
  // failure undoes only its own changes, the outer one's commit makes them lasting.
  // `work` runs on the calling thread and may use any handle on this database; it must not wait
  // for another thread that uses it. Grouping many writes into one unit also saves one commit
  // per write.
  Status run_in_transaction(const std::function<Status()>& work) const;

  const std::shared_ptr<Engine>& engine() const { return engine_; }

 private:
  std::shared_ptr<Engine> engine_;
};

// Opens (creating when missing) the embedded database stored in one file. Opening the same file
// again in this process gives a handle on the same open engine.
Result<Database> open_database(const std::filesystem::path& file);
// A fresh, private database held in memory, gone with its last handle. For tests.
Database open_memory_database();

// The `$regex` pattern that matches exactly the strings holding `text`.
std::string escape_regex(std::string_view text);

// Whether `name` may name a collection (see Collection).
bool valid_collection_name(std::string_view name);

}  // namespace qv::store
