// Small helpers shared by the store's tests: documents from extended JSON, reading a cursor whole.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "store/database.h"

namespace qv::store::testing {

// A document from extended JSON; a typo in a test's JSON fails the test at once.
inline Document doc(std::string_view json) {
  auto parsed = Document::from_json(json);
  if (!parsed.ok()) {
    ADD_FAILURE() << "bad test JSON " << json << ": " << parsed.error();
    return Document();
  }
  return std::move(parsed.value());
}

inline std::vector<Document> read_all(Cursor cursor) {
  std::vector<Document> documents;
  while (true) {
    auto next = cursor.next();
    if (!next.ok()) {
      ADD_FAILURE() << "cursor failed: " << next.error();
      return documents;
    }
    if (!next.value()) return documents;
    documents.push_back(std::move(*next.value()));
  }
}

inline std::vector<Document> find_all(const Collection& collection, const Document& filter,
                                      const FindOptions& options = {}) {
  auto cursor = collection.find(filter, options);
  if (!cursor.ok()) {
    ADD_FAILURE() << "find failed: " << cursor.error();
    return {};
  }
  return read_all(std::move(cursor.value()));
}

// The document without its `_id`, as canonical extended JSON, so tests can name what they stored.
inline std::string without_id(const Document& document) {
  Document copy;
  bson_copy_to_excluding_noinit(document.bson(), copy.mutable_bson(), "_id", nullptr);
  return copy.to_json();
}

inline std::vector<std::string> without_ids(const std::vector<Document>& documents) {
  std::vector<std::string> texts;
  for (const Document& document : documents) texts.push_back(without_id(document));
  return texts;
}

// Canonical JSON of a document given as extended JSON, for comparing with without_id().
inline std::string canonical(std::string_view json) { return doc(json).to_json(); }

inline std::vector<std::string> canonical_all(const std::vector<std::string>& jsons) {
  std::vector<std::string> texts;
  for (const std::string& json : jsons) texts.push_back(canonical(json));
  return texts;
}

}  // namespace qv::store::testing
