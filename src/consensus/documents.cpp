// Filters, sorts and conversions between chain documents and store documents.
#include "consensus/documents.h"

#include "chain/bson_writer.h"
#include "common/fatal.h"

namespace qv::consensus {

store::Document text_filter(std::string_view key, std::string_view value) {
  store::Document filter;
  // The view's data is not NUL-terminated, so the explicit sizes alone bound key and value.
  bson_append_utf8(filter.mutable_bson(), key.data(), static_cast<int>(key.size()), value.data(),
                   static_cast<int>(value.size()));
  return filter;
}

store::Document newest_first_sort() {
  store::Document sort;
  // -1 as the key length lets libbson measure the NUL-terminated literal.
  bson_append_int32(sort.mutable_bson(), "header.number", -1, -1);
  return sort;
}

store::Document to_store(const chain::BsonDocument& document) {
  return store::Document::copy_of(*document);
}

Result<chain::BsonValue> stored_value(const store::Document& document) {
  // The whole stored byte range is read as one top-level document value.
  return chain::bson_document_value(std::span<const std::uint8_t>(document.data(), document.size()),
                                    chain::BsonPath::document);
}

Result<store::Document> block_document(const chain::Block& block) {
  Result<chain::BsonDocument> document = chain::block_to_document(block);
  // The conversion's own error is passed on unchanged; nothing reaches the store on failure.
  if (!document.ok()) return document.take_error();
  return to_store(*document);
}

store::Document reciept_document(const chain::Reciept& reciept) {
  Result<chain::BsonDocument> document = chain::reciept_to_document(reciept);
  // A receipt that will not convert stops the process instead of returning an error.
  if (!document.ok()) fatal("a receipt does not convert to BSON");
  return to_store(*document);
}

}  // namespace qv::consensus
