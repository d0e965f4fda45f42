// MongoDB's comparison of BSON values: the order of types (MinKey, null, numbers, strings,
// documents, arrays, binary, ObjectId, booleans, dates, timestamps, regular expressions, ...,
// MaxKey) and, within a type, the order of values, with numbers compared by value across int32,
// int64, double and decimal128.
//
// Used by the filter matcher, the sort and the `$min` accumulator of the embedded engine. Pure
// functions on iterators that point into documents the caller keeps alive; safe from any thread.
#pragma once

#include <bson/bson.h>

#include <string>

namespace qv::store {

// The rank of a type in MongoDB's order; types that compare as equals (all numbers; strings and
// symbols; null and undefined) share a rank.
int canonical_rank(bson_type_t type);

bool is_number(bson_type_t type);

// <0, 0 or >0 as a sorts before, with or after b.
int compare_values(const bson_iter_t& a, const bson_iter_t& b);

// A byte string that is equal for two values exactly when a unique index on `_id` would take them
// as the same key (so 1, 1L and 1.0 give one key).
std::string identity_key(const bson_iter_t& value);

}  // namespace qv::store
