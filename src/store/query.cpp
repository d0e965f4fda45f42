// Filters, sorts, `$set`, replacements, the `$min` pipeline and index keys; see query.h.
#include "store/query.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>

#include "common/fatal.h"
#include "store/bson_check.h"
#include "store/bson_order.h"

namespace qv::store {
namespace {

using Visitor = std::function<void(const bson_iter_t&)>;

// The key of the current element as a view into the document's own bytes, using the stored key
// length, so it stays valid only while that document lives.
std::string_view key_of(const bson_iter_t& it) {
  return {bson_iter_key(&it), bson_iter_key_len(&it)};
}

// A step counts as an array position when it is non-empty and all ASCII digits: "0", "12" and
// "007" qualify, while "" and "1a" do not.
bool is_array_index(std::string_view part) {
  return !part.empty() &&
         std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Scans forward from wherever `it` stands, so callers pass a freshly initialised or recursed
// iterator. On true `it` rests on the first element with that key, and later duplicates are never
// seen; on false `it` is exhausted.
bool find_key(bson_iter_t& it, std::string_view key) {
  while (bson_iter_next(&it)) {
    if (key_of(it) == key) return true;
  }
  return false;
}

// Declared ahead because walk and reach call each other, one for each level of the path.
void walk(const bson_iter_t& container, bool is_array, const Path& path, std::size_t i,
          bool expand_last_array_only, const Visitor& visit);

// One element reached by path[i]: the value itself when it is the last step, else go deeper.
void reach(const bson_iter_t& element, const Path& path, std::size_t i, bool expand_last_array_only,
           const Visitor& visit) {
  bson_type_t type = bson_iter_type(&element);
  // At the last step an array is visited whole and then element by element. With
  // expand_last_array_only only the elements are visited. Example: path ["t"] on {t: [1, 2]}
  // visits [1,2], 1, 2, or just 1, 2; an empty array then visits nothing.
  if (i + 1 == path.size()) {
    if (type != BSON_TYPE_ARRAY || !expand_last_array_only) visit(element);
    if (type == BSON_TYPE_ARRAY) {
      bson_iter_t items;
      if (bson_iter_recurse(&element, &items)) {
        while (bson_iter_next(&items)) visit(items);
      }
    }
    return;
  }
  // Before the last step only documents and arrays can be entered; a scalar in the middle of the
  // path reaches nothing.
  if (type == BSON_TYPE_DOCUMENT || type == BSON_TYPE_ARRAY) {
    bson_iter_t inner;
    if (bson_iter_recurse(&element, &inner)) {
      walk(inner, type == BSON_TYPE_ARRAY, path, i + 1, expand_last_array_only, visit);
    }
  }
}

// Every value that path[i..] reaches inside `container`. Through an array the path goes into each
// element that is a document, and a numeric step also picks the element at that position.
void walk(const bson_iter_t& container, bool is_array, const Path& path, std::size_t i,
          bool expand_last_array_only, const Visitor& visit) {
  const std::string& part = path[i];
  // Inside an array the same step is first tried on every document element. Example: "a.b" on {a:
  // [{b: 1}, {b: 2}]} reaches 1 and 2. Only a numeric step also looks the array up by position,
  // since array keys are "0", "1", and so on.
  if (is_array) {
    bson_iter_t items = container;
    while (bson_iter_next(&items)) {
      if (bson_iter_type(&items) != BSON_TYPE_DOCUMENT) continue;
      bson_iter_t inner;
      if (bson_iter_recurse(&items, &inner)) {
        walk(inner, false, path, i, expand_last_array_only, visit);
      }
    }
    if (!is_array_index(part)) return;
  }
  // A copy, so the caller's iterator stays at the start of its container while find_key advances
  // this one.
  bson_iter_t child = container;
  if (find_key(child, part)) reach(child, path, i, expand_last_array_only, visit);
}

// Starts the walk at step 0; a document whose iterator cannot be initialised yields no values at
// all.
void for_each_value(const bson_t& document, const Path& path, bool expand_last_array_only,
                    const Visitor& visit) {
  bson_iter_t top;
  if (!bson_iter_init(&top, &document)) return;
  walk(top, false, path, 0, expand_last_array_only, visit);
}

// The element `path` reaches through embedded documents only; false when it is missing or an
// array or scalar stands in the way (`blocked` tells the two apart).
bool find_plain(const bson_t& document, const Path& path, bson_iter_t& out, bool& blocked) {
  // Unlike walk, this never enters arrays, so at most one element is found and arrays on the way
  // are reported through `blocked`.
  blocked = false;
  bson_iter_t it;
  if (!bson_iter_init(&it, &document)) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Each level is searched from its first element because `it` was just initialised or recursed.
    // The last step returns inside the loop, so the final return is reached only for an empty
    // path.
    if (!find_key(it, path[i])) return false;
    if (i + 1 == path.size()) {
      out = it;
      return true;
    }
    bson_type_t type = bson_iter_type(&it);
    if (type == BSON_TYPE_ARRAY) {
      blocked = true;
      return false;
    }
    if (type != BSON_TYPE_DOCUMENT) return false;
    bson_iter_t inner;
    if (!bson_iter_recurse(&it, &inner)) return false;
    it = inner;
  }
  return false;
}

// Null and undefined are treated as one value by equality and by $min.
bool is_nullish(bson_type_t type) { return type == BSON_TYPE_NULL || type == BSON_TYPE_UNDEFINED; }

// A `$regex` pattern as the literal text it stands for; none when it uses any real regular
// expression syntax.
std::optional<std::string> literal_of_pattern(std::string_view pattern) {
  // These characters make a pattern a real expression unless escaped. Example: "a\.b" gives "a.b",
  // while "a.b", "\d", "\1" and a trailing backslash give none.
  static constexpr std::string_view kMeta = ".^$|?*+()[]{}";
  std::string literal;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 == pattern.size()) return std::nullopt;
      unsigned char next = static_cast<unsigned char>(pattern[i + 1]);
      // A backslash before a letter or digit is a class or back reference (\d, \1), not a literal.
      if (next >= 0x80 || std::isalnum(next)) return std::nullopt;
      // An escaped punctuation or space character stands for itself, and the pair is consumed as
      // one character.
      literal.push_back(static_cast<char>(next));
      ++i;
      continue;
    }
    if (kMeta.find(c) != std::string_view::npos) return std::nullopt;
    literal.push_back(c);
  }
  return literal;
}

Error bad_filter(std::string_view why) {
  return Error{"store: invalid filter: " + std::string(why)};
}

// A copy of one value, kept in a one-field document so that it can be iterated later.
Document hold_value(const bson_iter_t& value) {
  Document holder;
  // The key "v" is what held_value reads back; a failed copy ends the process rather than
  // returning an error.
  if (!bson_append_iter(holder.mutable_bson(), "v", 1, &value)) {
    qv::fatal("store: copying a BSON value failed");
  }
  return holder;
}

// The iterator points into `holder`, so the holder must outlive every use of it.
bson_iter_t held_value(const Document& holder) {
  bson_iter_t it;
  if (!bson_iter_init(&it, holder.bson()) || !bson_iter_next(&it)) {
    qv::fatal("store: a held BSON value is missing");
  }
  return it;
}

}  // namespace

// Never returns an empty Path. "a.b" gives ["a","b"], "" gives [""], and "a..b" gives
// ["a","","b"]; callers reject the empty steps.
Path split_path(std::string_view dotted) {
  Path parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = dotted.find('.', start);
    // When no dot follows, substr with npos takes the rest of the text as the last step.
    parts.emplace_back(dotted.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool well_formed(const bson_t& document) {
  return well_formed_bson(bson_get_data(&document), document.len);
}

// ---- filters ----

Result<Filter> Filter::parse(const Document& filter) {
  // Terms keep iterators taken from `parsed.source_`, so they refer to the Filter's own document
  // and not to the caller's argument.
  Filter parsed;
  parsed.source_ = filter;
  bson_iter_t it;
  if (!bson_iter_init(&it, parsed.source_.bson())) return bad_filter("not a document");
  while (bson_iter_next(&it)) {
    std::string dotted(key_of(it));
    // Top-level operators such as $and or $or are not supported, and neither is an empty key.
    if (dotted.empty() || dotted[0] == '$') return bad_filter("unsupported operator " + dotted);
    Path path = split_path(dotted);
    if (std::any_of(path.begin(), path.end(), [](const std::string& p) { return p.empty(); })) {
      return bad_filter("empty step in path " + dotted);
    }
    bson_type_t type = bson_iter_type(&it);
    bool has_operators = false;
    // A document value is read as operators only when its first key starts with '$'. {a: {x: 1}}
    // is equality on an embedded document, {} is equality too, and {a: {$eq: 1, x: 1}} fails on
    // "x".
    if (type == BSON_TYPE_DOCUMENT) {
      bson_iter_t first;
      if (bson_iter_recurse(&it, &first) && bson_iter_next(&first)) {
        has_operators = bson_iter_key(&first)[0] == '$';
      }
    }
    if (type == BSON_TYPE_REGEX) {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(&it, &options);
      auto literal = literal_of_pattern(pattern);
      // A regex value becomes a substring test only when it has no options and no real expression
      // syntax.
      if (!literal || options[0] != '\0') return bad_filter("unsupported regular expression");
      parsed.terms_.push_back({Term::Kind::contains, dotted, path, {}, *literal});
      continue;
    }
    if (!has_operators) {
      // The stored iterator stands on this field, so the term compares against its value.
      parsed.terms_.push_back({Term::Kind::equals, dotted, path, it, {}});
      continue;
    }
    bson_iter_t op;
    bson_iter_recurse(&it, &op);
    std::optional<std::string> regex;
    bool options_seen = false;
    // Each $eq adds its own term. A repeated $regex keeps the last one, and $options may come
    // before or after $regex but must be an empty string.
    while (bson_iter_next(&op)) {
      std::string_view name = key_of(op);
      if (name == "$eq") {
        parsed.terms_.push_back({Term::Kind::equals, dotted, path, op, {}});
      } else if (name == "$regex") {
        std::optional<std::string> literal;
        if (BSON_ITER_HOLDS_UTF8(&op)) {
          uint32_t length = 0;
          const char* text = bson_iter_utf8(&op, &length);
          literal = literal_of_pattern({text, length});
        } else if (BSON_ITER_HOLDS_REGEX(&op)) {
          const char* options = nullptr;
          const char* pattern = bson_iter_regex(&op, &options);
          if (options[0] == '\0') literal = literal_of_pattern(pattern);
        }
        if (!literal) return bad_filter("unsupported regular expression");
        regex = std::move(literal);
      } else if (name == "$options") {
        uint32_t length = 0;
        if (!BSON_ITER_HOLDS_UTF8(&op) || (bson_iter_utf8(&op, &length), length != 0)) {
          return bad_filter("unsupported regular expression options");
        }
        options_seen = true;
      } else {
        return bad_filter("unsupported operator " + std::string(name));
      }
    }
    if (options_seen && !regex) return bad_filter("$options without $regex");
    // The substring term is added after all operators are read, so $options placed after $regex is
    // already checked by then.
    if (regex) parsed.terms_.push_back({Term::Kind::contains, dotted, path, {}, std::move(*regex)});
  }
  return parsed;
}

// Terms are joined by AND, so a filter with no terms matches every document.
bool Filter::matches(const bson_t& document) const {
  for (const Term& term : terms_) {
    bool matched = false;
    bool reached = false;
    if (term.kind == Term::Kind::equals) {
      // A null query matches null or undefined values, or a path that reaches nothing. Example:
      // {a: null} matches {} and {a: null} but not {a: 1}.
      bool wants_null = is_nullish(bson_iter_type(&term.value));
      // Arrays are also visited whole, so an array query value can meet the stored array itself as
      // well as its elements.
      for_each_value(document, term.path, false, [&](const bson_iter_t& value) {
        reached = true;
        if (matched) return;
        if (wants_null) {
          matched = is_nullish(bson_iter_type(&value));
        } else {
          // The rank check makes values of different canonical ranks unequal whatever
          // compare_values returns for them.
          matched = canonical_rank(bson_iter_type(&value)) ==
                        canonical_rank(bson_iter_type(&term.value)) &&
                    compare_values(value, term.value) == 0;
        }
      });
      if (wants_null && !reached) matched = true;
    } else {
      for_each_value(document, term.path, false, [&](const bson_iter_t& value) {
        if (matched) return;
        bson_type_t type = bson_iter_type(&value);
        // Only strings and symbols can contain text. An empty literal, from the pattern "",
        // matches any string value.
        if (type != BSON_TYPE_UTF8 && type != BSON_TYPE_SYMBOL) return;
        uint32_t length = 0;
        const char* text = type == BSON_TYPE_UTF8 ? bson_iter_utf8(&value, &length)
                                                  : bson_iter_symbol(&value, &length);
        matched = std::string_view(text, length).find(term.literal) != std::string_view::npos;
      });
    }
    if (!matched) return false;
  }
  return true;
}

// Returns the first equals term on exactly this dotted path whose value has an index key; NaN and
// non-number, non-string values are skipped. The pointer lives as long as this Filter.
const bson_iter_t* Filter::equality_on(std::string_view dotted) const {
  for (const Term& term : terms_) {
    if (term.kind == Term::Kind::equals && term.dotted == dotted && lookup_key(term.value)) {
      return &term.value;
    }
  }
  return nullptr;
}

// ---- sorts ----

Result<Sort> Sort::parse(const Document& sort) {
  // An empty sort document parses to no keys, and apply then leaves the order unchanged.
  Sort parsed;
  bson_iter_t it;
  if (!bson_iter_init(&it, sort.bson())) return Error{"store: invalid sort"};
  while (bson_iter_next(&it)) {
    std::string dotted(key_of(it));
    Path path = split_path(dotted);
    if (dotted.empty() || dotted[0] == '$' ||
        std::any_of(path.begin(), path.end(), [](const std::string& p) { return p.empty(); })) {
      return Error{"store: invalid sort key " + dotted};
    }
    // Non-numeric directions stay 0 and are rejected below. Only 1 or -1 pass, including 1.0 or an
    // int64 1; 2, true and "asc" do not.
    double direction = 0;
    switch (bson_iter_type(&it)) {
      case BSON_TYPE_INT32:
      case BSON_TYPE_INT64:
      case BSON_TYPE_DOUBLE:
        direction = bson_iter_as_double(&it);
        break;
      default:
        break;
    }
    if (direction != 1 && direction != -1) {
      return Error{"store: invalid sort direction for " + dotted + ", must be 1 or -1"};
    }
    parsed.keys_.push_back({std::move(dotted), std::move(path), direction < 0});
  }
  return parsed;
}

void Sort::apply(std::vector<Document>& documents) const {
  // With no keys or fewer than two documents the order cannot change.
  if (keys_.empty() || documents.size() < 2) return;
  // One sort value per document and key: the smallest reached value for an ascending key, the
  // largest for a descending one; none stands for missing, which sorts as null.
  struct Entry {
    std::size_t index;
    std::vector<std::optional<bson_iter_t>> values;
  };
  std::vector<Entry> entries;
  entries.reserve(documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) {
    Entry entry{i, {}};
    for (const Key& key : keys_) {
      std::optional<bson_iter_t> best;
      // Arrays at the end of the path give their elements only. {x: [3, 1]} sorts by 1 ascending
      // and by 3 descending, and an empty array reaches nothing, so it sorts as missing.
      for_each_value(*documents[i].bson(), key.path, true, [&](const bson_iter_t& value) {
        if (!best) {
          best = value;
          return;
        }
        int c = compare_values(value, *best);
        if (key.descending ? c > 0 : c < 0) best = value;
      });
      // These iterators point into documents[i], which is why the documents are moved only after
      // the sort has finished.
      entry.values.push_back(best);
    }
    entries.push_back(std::move(entry));
  }
  // Two present values use compare_values. Otherwise only ranks are compared, with missing taking
  // null's rank, so two missing values are equal.
  auto compare_slot = [](const std::optional<bson_iter_t>& a, const std::optional<bson_iter_t>& b) {
    if (a && b) return compare_values(*a, *b);
    int ra = a ? canonical_rank(bson_iter_type(&*a)) : canonical_rank(BSON_TYPE_NULL);
    int rb = b ? canonical_rank(bson_iter_type(&*b)) : canonical_rank(BSON_TYPE_NULL);
    return ra < rb ? -1 : (ra > rb ? 1 : 0);
  };
  // stable_sort keeps the input order among documents whose every key compares equal; a descending
  // key simply flips that key's comparison.
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      int c = compare_slot(a.values[k], b.values[k]);
      if (c != 0) return keys_[k].descending ? c > 0 : c < 0;
    }
    return false;
  });
  std::vector<Document> sorted;
  sorted.reserve(documents.size());
  // Each document is moved once into its new position, and the vector is then replaced.
  for (Entry& entry : entries) sorted.push_back(std::move(documents[entry.index]));
  documents = std::move(sorted);
}

// ---- $set ----

namespace {

// One $set field while it is being written: `path` and `value` point into the Update's fields, and
// `depth` moves down by one at each level.
struct PendingSet {
  const Path* path;
  std::size_t depth;  // path[depth] is the step at this level
  const bson_iter_t* value;
};

// Rebuilds one document level into `out`. `old_container` is null when the level does not exist
// yet, and then it is made only from the sets.
Status build_with_sets(const bson_iter_t* old_container, const std::vector<PendingSet>& sets,
                       bson_t* out) {
  // The sets grouped by their step at this level, in the order given.
  std::map<std::string, std::vector<PendingSet>> groups;
  // std::map, so the groups are ordered by key name; that order decides where new fields are
  // placed.
  for (const PendingSet& set : sets) groups[(*set.path)[set.depth]].push_back(set);
  auto write_group = [&](const std::string& key, const std::vector<PendingSet>& group,
                         const bson_iter_t* old) -> Status {
    // A single set ending at this step writes its value directly. Update::parse rejects paths that
    // are prefixes of one another, so a set ending here never shares its group.
    if (group.size() == 1 && group[0].depth + 1 == group[0].path->size()) {
      if (!bson_append_iter(out, key.c_str(), static_cast<int>(key.size()), group[0].value)) {
        return Error{"store: the updated document is too large"};
      }
      return {};
    }
    std::vector<PendingSet> deeper;
    for (PendingSet set : group) {
      ++set.depth;
      deeper.push_back(set);
    }
    bson_iter_t inner;
    const bson_iter_t* inner_ptr = nullptr;
    // An existing array or scalar cannot take deeper fields. Example: {a: 1} with $set "a.b" fails
    // naming 'b'. A missing value is built fresh as an embedded document.
    if (old != nullptr) {
      if (bson_iter_type(old) == BSON_TYPE_ARRAY) {
        return Error{"store: $set into an array element is not supported"};
      }
      if (bson_iter_type(old) != BSON_TYPE_DOCUMENT) {
        return Error{"store: cannot create field '" + (*group[0].path)[group[0].depth + 1] +
                     "' in a value that is no document"};
      }
      if (!bson_iter_recurse(old, &inner)) return Error{"store: malformed stored document"};
      inner_ptr = &inner;
    }
    bson_t child;
    // The child is closed before the status is returned, on success and on failure alike.
    bson_append_document_begin(out, key.c_str(), static_cast<int>(key.size()), &child);
    Status built = build_with_sets(inner_ptr, deeper, &child);
    bson_append_document_end(out, &child);
    return built;
  };
  std::map<std::string, bool> done;
  if (old_container != nullptr) {
    bson_iter_t it = *old_container;
    while (bson_iter_next(&it)) {
      std::string key(key_of(it));
      auto group = groups.find(key);
      if (group == groups.end() || done[key]) {
        // A null key with length 0 makes libbson reuse the element's own key. Fields that are not
        // set, and later duplicates of a key already replaced, are copied unchanged.
        if (!bson_append_iter(out, nullptr, 0, &it)) {
          return Error{"store: the updated document is too large"};
        }
        continue;
      }
      // A replaced field keeps its old position. Example: {b: 1, a: 2} with $set a: 5 gives {b: 1,
      // a: 5}.
      done[key] = true;
      QV_TRY_STATUS(write_group(key, group->second, &it));
    }
  }
  // New fields go at the end, in the order of their names (as the server adds them).
  for (const auto& [key, group] : groups) {
    if (done[key]) continue;
    QV_TRY_STATUS(write_group(key, group, nullptr));
  }
  return {};
}

bool same_id(const bson_t& a, const bson_t& b) {
  bson_iter_t x, y;
  bool has_x = bson_iter_init_find(&x, &a, "_id");
  bool has_y = bson_iter_init_find(&y, &b, "_id");
  if (!has_x || !has_y) return has_x == has_y;
  return bson_iter_type(&x) == bson_iter_type(&y) && x.next_off - x.d1 == y.next_off - y.d1 &&
         std::memcmp(x.raw + x.d1, y.raw + y.d1, x.next_off - x.d1) == 0;
}

}  // namespace

Result<Update> Update::parse(const Document& update) {
  Update parsed;
  parsed.source_ = update;
  bson_iter_t it;
  if (!bson_iter_init(&it, parsed.source_.bson())) return Error{"store: invalid update"};
  // Several $set keys are all accepted and their fields are pooled; an empty update document is
  // rejected.
  bool any = false;
  while (bson_iter_next(&it)) {
    any = true;
    std::string_view op = key_of(it);
    if (op != "$set") {
      return Error{op.empty() || op[0] != '$'
                       ? "store: an update must hold only update operators"
                       : "store: unsupported update operator " + std::string(op)};
    }
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return Error{"store: $set takes a document"};
    bson_iter_t field;
    bson_iter_recurse(&it, &field);
    while (bson_iter_next(&field)) {
      Path path = split_path(key_of(field));
      for (const std::string& part : path) {
        // Rejects "a..b", "a." and steps such as "$" or "$[]".
        if (part.empty() || part[0] == '$') {
          return Error{"store: invalid $set path " + std::string(key_of(field))};
        }
      }
      parsed.fields_.push_back({std::move(path), field});
    }
  }
  if (!any) return Error{"store: an update must hold an update operator"};
  // Every ordered pair is checked, so any path equal to or a step prefix of another conflicts. "a"
  // and "a.b" conflict, "a.b" and "a.c" do not, and neither do "ab" and "a".
  for (std::size_t i = 0; i < parsed.fields_.size(); ++i) {
    for (std::size_t j = 0; j < parsed.fields_.size(); ++j) {
      if (i == j) continue;
      const Path& a = parsed.fields_[i].path;
      const Path& b = parsed.fields_[j].path;
      if (a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin())) {
        return Error{"store: conflicting $set paths"};
      }
    }
  }
  return parsed;
}

Result<Document> Update::apply(const bson_t& document) const {
  std::vector<PendingSet> sets;
  // Every set starts at depth 0 on the top level of the stored document.
  for (const Field& field : fields_) sets.push_back({&field.path, 0, &field.value});
  bson_iter_t top;
  if (!bson_iter_init(&top, &document)) return Error{"store: malformed stored document"};
  Document updated;
  QV_TRY_STATUS(build_with_sets(&top, sets, updated.mutable_bson()));
  // Setting _id to the same bytes is allowed; any other change of the top-level _id is refused.
  if (!same_id(document, *updated.bson())) return Error{"store: the field '_id' can't be changed"};
  // Checked after building, since new or larger values can push a document over the limit.
  if (updated.size() > kMaxDocumentSize) return Error{"store: the updated document is too large"};
  if (!well_formed(*updated.bson())) {
    return Error{"store: the updated document is no well-formed BSON"};
  }
  return updated;
}

Result<Document> replacement_of(const bson_t& old_document, const Document& replacement) {
  bson_iter_t it;
  if (!bson_iter_init(&it, replacement.bson())) return Error{"store: invalid replacement"};
  bson_iter_t old_id;
  // The old _id is written first whatever the replacement's field order; the replacement's own _id
  // is then skipped.
  bool has_old_id = bson_iter_init_find(&old_id, &old_document, "_id");
  Document result;
  if (has_old_id) bson_append_iter(result.mutable_bson(), "_id", 3, &old_id);
  while (bson_iter_next(&it)) {
    std::string_view key = key_of(it);
    if (!key.empty() && key[0] == '$') {
      return Error{"store: a replacement can't hold update operators"};
    }
    if (key == "_id") {
      // A replacement _id must have the same identity_key as the old one, and is refused when the
      // old document had no _id.
      if (!has_old_id || identity_key(it) != identity_key(old_id)) {
        return Error{"store: the field '_id' can't be changed"};
      }
      continue;
    }
    if (!bson_append_iter(result.mutable_bson(), nullptr, 0, &it)) {
      return Error{"store: the replacement is too large"};
    }
  }
  if (!well_formed(*result.bson())) return Error{"store: the replacement is no well-formed BSON"};
  if (result.size() > kMaxDocumentSize) return Error{"store: the replacement is too large"};
  return result;
}

Result<std::optional<Document>> prepare_insert(const bson_t& document) {
  // Size and well-formedness are checked before any field is read.
  if (document.len > kMaxDocumentSize) return Error{"store: the document is too large"};
  if (!well_formed(document)) return Error{"store: the document is no well-formed BSON"};
  bson_iter_t it;
  bson_iter_init(&it, &document);
  bool first = true;
  bool id_first = false;
  std::optional<bson_iter_t> id;
  while (bson_iter_next(&it)) {
    if (key_of(it) == "_id") {
      // A second _id anywhere at the top level is an error rather than a choice between the two.
      if (id) return Error{"store: the document holds two _id fields"};
      id = it;
      id_first = first;
    }
    first = false;
  }
  if (id) {
    bson_type_t type = bson_iter_type(&*id);
    if (type == BSON_TYPE_ARRAY || type == BSON_TYPE_REGEX || type == BSON_TYPE_UNDEFINED) {
      return Error{"store: the _id can't be an array, a regular expression or undefined"};
    }
    // With a first, permitted _id the document already has the stored form, so no copy is made and
    // the caller stores the input.
    if (id_first) return std::optional<Document>();
  }
  Document prepared;
  bson_t* out = prepared.mutable_bson();
  // Example: {a: 1, _id: 7} becomes {_id: 7, a: 1}, and {a: 1} becomes {_id: <new ObjectId>, a:
  // 1}.
  if (id) {
    bson_append_iter(out, "_id", 3, &*id);
  } else {
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    bson_append_oid(out, "_id", 3, &oid);
  }
  bson_iter_init(&it, &document);
  while (bson_iter_next(&it)) {
    if (key_of(it) == "_id") continue;
    if (!bson_append_iter(out, nullptr, 0, &it)) return Error{"store: the document is too large"};
  }
  // Checked again because a generated ObjectId adds bytes to a document that was near the limit.
  if (prepared.size() > kMaxDocumentSize) return Error{"store: the document is too large"};
  return std::optional<Document>(std::move(prepared));
}

std::string identity_of(const bson_t& document) {
  bson_iter_t id;
  // Documents without _id all share the key "-".
  if (!bson_iter_init_find(&id, &document, "_id")) return "-";
  return identity_key(id);
}

// ---- $group / $min ----

Result<MinGroup> MinGroup::parse(const std::vector<Document>& pipeline) {
  // Only one shape is taken. Example: [{$group: {_id: null, low: {$min: "$price.amount"}}}] gives
  // accumulator "low" on path [price, amount]; a group holding only _id gives no accumulators.
  const Error unsupported{
      "store: unsupported aggregation: only [{\"$group\": {\"_id\": null, <name>: "
      "{\"$min\": \"$<path>\"}}}] is supported"};
  if (pipeline.size() != 1) return unsupported;
  bson_iter_t stage;
  if (!bson_iter_init(&stage, pipeline[0].bson()) || !bson_iter_next(&stage) ||
      key_of(stage) != "$group" || !BSON_ITER_HOLDS_DOCUMENT(&stage)) {
    return unsupported;
  }
  bson_iter_t extra = stage;
  // The stage must hold $group and nothing else.
  if (bson_iter_next(&extra)) return unsupported;
  MinGroup parsed;
  bool id_seen = false;
  bson_iter_t field;
  bson_iter_recurse(&stage, &field);
  while (bson_iter_next(&field)) {
    std::string name(key_of(field));
    if (name == "_id") {
      // _id must appear exactly once and be null.
      if (id_seen || !BSON_ITER_HOLDS_NULL(&field)) return unsupported;
      id_seen = true;
      continue;
    }
    if (name.empty() || name[0] == '$' || name.find('.') != std::string::npos ||
        !BSON_ITER_HOLDS_DOCUMENT(&field)) {
      return unsupported;
    }
    bson_iter_t accumulator;
    bson_iter_recurse(&field, &accumulator);
    if (!bson_iter_next(&accumulator) || key_of(accumulator) != "$min" ||
        !BSON_ITER_HOLDS_UTF8(&accumulator)) {
      return unsupported;
    }
    uint32_t length = 0;
    const char* text = bson_iter_utf8(&accumulator, &length);
    std::string_view expression(text, length);
    bson_iter_t more = accumulator;
    // The accumulator must have $min as its only key, and "$" alone is rejected by the length
    // check.
    if (bson_iter_next(&more) || expression.size() < 2 || expression[0] != '$') return unsupported;
    Path path = split_path(expression.substr(1));
    if (std::any_of(path.begin(), path.end(),
                    [](const std::string& p) { return p.empty() || p[0] == '$'; })) {
      return unsupported;
    }
    parsed.accumulators_.push_back({std::move(name), std::move(path), std::nullopt});
  }
  if (!id_seen) return unsupported;
  return parsed;
}

void MinGroup::add(const bson_t& document) {
  // Set even when no accumulator finds a value, so result then gives nulls instead of none.
  any_ = true;
  for (Accumulator& accumulator : accumulators_) {
    bson_iter_t value;
    bool blocked = false;
    // Values behind arrays are not reached, since find_plain stops there, and missing, null and
    // undefined values are skipped.
    if (!find_plain(document, accumulator.path, value, blocked)) continue;
    if (is_nullish(bson_iter_type(&value))) continue;
    if (accumulator.smallest) {
      bson_iter_t current = held_value(*accumulator.smallest);
      // Ties keep the earlier value because only a strictly smaller one replaces it.
      if (compare_values(value, current) >= 0) continue;
    }
    // The value is copied out, since the added document need not outlive this call.
    accumulator.smallest = hold_value(value);
  }
}

std::optional<Document> MinGroup::result() const {
  // The _id null comes first, then the accumulators in parse order, with null for those that never
  // saw a value.
  if (!any_) return std::nullopt;
  Document out;
  bson_append_null(out.mutable_bson(), "_id", 3);
  for (const Accumulator& accumulator : accumulators_) {
    const std::string& name = accumulator.name;
    if (accumulator.smallest) {
      bson_iter_t value = held_value(*accumulator.smallest);
      bson_append_iter(out.mutable_bson(), name.c_str(), static_cast<int>(name.size()), &value);
    } else {
      bson_append_null(out.mutable_bson(), name.c_str(), static_cast<int>(name.size()));
    }
  }
  return out;
}

// ---- index keys ----

std::optional<IndexKey> lookup_key(const bson_iter_t& value) {
  // int32 and int64 share the integer kind, so 5 and 5L give the same key, while 5.0 is real. NaN,
  // and every type other than number or string, has no key.
  IndexKey key;
  switch (bson_iter_type(&value)) {
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
      key.kind = IndexKey::Kind::integer;
      key.integer = bson_iter_as_int64(&value);
      return key;
    case BSON_TYPE_DOUBLE:
      key.real = bson_iter_double(&value);
      if (std::isnan(key.real)) return std::nullopt;
      key.kind = IndexKey::Kind::real;
      return key;
    case BSON_TYPE_UTF8: {
      uint32_t length = 0;
      const char* text = bson_iter_utf8(&value, &length);
      key.kind = IndexKey::Kind::text;
      // The text views the value's own bytes, so the key is valid only while that document lives.
      key.text = {text, length};
      return key;
    }
    default:
      return std::nullopt;
  }
}

// A key of the given kind with every other field at its default.
static IndexKey keyed(IndexKey::Kind kind) {
  IndexKey key;
  key.kind = kind;
  return key;
}

IndexKey index_key(const bson_t& document, const Path& path) {
  bson_iter_t value;
  bool blocked = false;
  // An array on the way gives complex. A missing field, or a scalar on the way, gives missing.
  // Example: "a.b" on {a: {b: "x"}} gives text "x", on {a: [{b: "x"}]} complex, and on {a: 5}
  // missing.
  if (!find_plain(document, path, value, blocked)) {
    return keyed(blocked ? IndexKey::Kind::complex : IndexKey::Kind::missing);
  }
  // Null indexes as missing, but undefined has no lookup key and becomes complex.
  if (BSON_ITER_HOLDS_NULL(&value)) return keyed(IndexKey::Kind::missing);
  if (auto key = lookup_key(value)) return *key;
  return keyed(IndexKey::Kind::complex);
}

}  // namespace qv::store
