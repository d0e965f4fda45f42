// The document language of the embedded engine: filters, sorts, `$set` updates, replacements,
// the `$group`/`$min` pipeline, the form of inserted documents, and the key values that the engine
// indexes. Each argument a caller hands in is parsed once into a plan, then applied to stored
// documents.
//
// Used by the SQLite engine only. Pure functions over documents; the parsed plans hold iterators
// into their own copy of the argument, so they are move-only. Bad arguments give "store: ..."
// texts; nothing here fails on a well-formed stored document.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "store/database.h"

namespace qv::store {

// The largest document the store takes, as MongoDB: 16 MiB.
inline constexpr std::size_t kMaxDocumentSize = 16 * 1024 * 1024;

using Path = std::vector<std::string>;
Path split_path(std::string_view dotted);

// Checks a document as bson_check.h says.
bool well_formed(const bson_t& document);

class Filter {
 public:
  static Result<Filter> parse(const Document& filter);
  Filter(Filter&&) = default;
  Filter& operator=(Filter&&) = default;

  bool matches(const bson_t& document) const;
  bool empty() const { return terms_.empty(); }

  // An equality term on `dotted` whose value an index can look up (a number or a string), if any.
  const bson_iter_t* equality_on(std::string_view dotted) const;

 private:
  Filter() = default;
  struct Term {
    enum class Kind { equals, contains } kind;
    std::string dotted;
    Path path;
    bson_iter_t value;    // equals
    std::string literal;  // contains
  };
  Document source_;
  std::vector<Term> terms_;
};

class Sort {
 public:
  static Result<Sort> parse(const Document& sort);
  Sort(Sort&&) = default;
  Sort& operator=(Sort&&) = default;

  bool empty() const { return keys_.empty(); }
  std::size_t size() const { return keys_.size(); }
  const std::string& dotted(std::size_t i) const { return keys_[i].dotted; }
  bool descending(std::size_t i) const { return keys_[i].descending; }

  // Orders the documents in place, keeping the given order between equals.
  void apply(std::vector<Document>& documents) const;

 private:
  Sort() = default;
  struct Key {
    std::string dotted;
    Path path;
    bool descending;
  };
  std::vector<Key> keys_;
};

class Update {
 public:
  static Result<Update> parse(const Document& update);
  Update(Update&&) = default;
  Update& operator=(Update&&) = default;

  // The document after the update; `_id` must not change.
  Result<Document> apply(const bson_t& document) const;

 private:
  Update() = default;
  struct Field {
    Path path;
    bson_iter_t value;
  };
  Document source_;
  std::vector<Field> fields_;
};

// What replace_one stores: the old `_id` first, then the replacement's other fields.
Result<Document> replacement_of(const bson_t& old_document, const Document& replacement);

// What insert_one and the restore store: a well-formed document of at most 16 MiB with its `_id`
// first (a new ObjectId when it has none). None when the document already has that form and can
// be stored as it is.
Result<std::optional<Document>> prepare_insert(const bson_t& document);

// The `_id` of a stored document as a unique key (see identity_key).
std::string identity_of(const bson_t& document);

class MinGroup {
 public:
  static Result<MinGroup> parse(const std::vector<Document>& pipeline);
  MinGroup(MinGroup&&) = default;
  MinGroup& operator=(MinGroup&&) = default;

  void add(const bson_t& document);
  // The result document, or none when no document was added.
  std::optional<Document> result() const;

 private:
  MinGroup() = default;
  struct Accumulator {
    std::string name;
    Path path;
    std::optional<Document> smallest;  // {"v": value}
  };
  std::vector<Accumulator> accumulators_;
  bool any_ = false;
};

// The value an index keeps for `path` of a document: a plain number or string, nothing (the field
// is missing or null), or "complex" (anything else: an array on the way, another type), which the
// engine always checks by hand.
struct IndexKey {
  enum class Kind { missing, integer, real, text, complex } kind = Kind::missing;
  std::int64_t integer = 0;
  double real = 0;
  std::string_view text;
};
IndexKey index_key(const bson_t& document, const Path& path);
// The key of a query value, when an index can look it up.
std::optional<IndexKey> lookup_key(const bson_iter_t& value);

}  // namespace qv::store
