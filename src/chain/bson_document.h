// An owned BSON document (libbson's bson_t on the heap): the in-memory document that the stored
// forms of the records are built into and that the database layer stores and hands back.
//
// A bson_t cannot be moved by copying its bytes (its inline form points into itself), so the
// document lives on the heap and this handle moves the pointer. A document may be moved between
// threads; one thread at a time may change it.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace qv::chain {

class BsonDocument {
 public:
  // An empty document.
  BsonDocument() : document_(bson_new()) {}
  ~BsonDocument() {
    if (document_ != nullptr) bson_destroy(document_);
  }
  BsonDocument(BsonDocument&& other) noexcept
      : document_(std::exchange(other.document_, nullptr)) {}
  BsonDocument& operator=(BsonDocument&& other) noexcept {
    if (this != &other) {
      if (document_ != nullptr) bson_destroy(document_);
      document_ = std::exchange(other.document_, nullptr);
    }
    return *this;
  }
  BsonDocument(const BsonDocument&) = delete;
  BsonDocument& operator=(const BsonDocument&) = delete;

  // A copy of stored bytes; none when they are not one length-framed document (the contents are
  // not checked here: the readers do that).
  static std::optional<BsonDocument> from_bytes(std::span<const std::uint8_t> bytes) {
    bson_t* document = bson_new_from_data(bytes.data(), bytes.size());
    if (document == nullptr) return std::nullopt;
    return BsonDocument(document);
  }

  // A moved-from handle holds no document and must not be used.
  bson_t* get() { return document_; }
  const bson_t* get() const { return document_; }
  bson_t& operator*() { return *document_; }
  const bson_t& operator*() const { return *document_; }

  // The document's bytes, as they would be stored.
  std::span<const std::uint8_t> bytes() const { return {bson_get_data(document_), document_->len}; }

 private:
  explicit BsonDocument(bson_t* document) : document_(document) {}

  bson_t* document_;
};

}  // namespace qv::chain
