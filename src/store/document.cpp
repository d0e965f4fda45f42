// The owning BSON document type; see database.h.
#include <cstring>

#include "common/fatal.h"
#include "store/database.h"
#include "store/query.h"

namespace qv::store {

// Every Document holds a non-null bson_t from construction on. The moves below keep this by
// handing the source a fresh empty document.
Document::Document() : bson_(bson_new()) {}

Document::~Document() {
  if (bson_ != nullptr) bson_destroy(bson_);
}

Document::Document(const Document& other) : bson_(bson_copy(other.bson_)) {}

// The copy is made before the old bson_t is destroyed, and self-assignment is skipped, so bson_
// never points at freed memory.
Document& Document::operator=(const Document& other) {
  if (this != &other) {
    bson_t* copy = bson_copy(other.bson_);
    bson_destroy(bson_);
    bson_ = copy;
  }
  return *this;
}

// The moved-from side gets a new empty {} rather than null, so its destructor and accessors keep
// working.
Document::Document(Document&& other) noexcept : bson_(other.bson_) { other.bson_ = bson_new(); }

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    bson_destroy(bson_);
    bson_ = other.bson_;
    other.bson_ = bson_new();
  }
  return *this;
}

Document Document::adopt(bson_t* owned) {
  if (owned == nullptr) qv::fatal("store: a null BSON document was handed over");
  // The default constructor's fresh bson_t is destroyed before being replaced, so it does not
  // leak.
  Document document;
  bson_destroy(document.bson_);
  document.bson_ = owned;
  return document;
}

Document Document::copy_of(const bson_t& source) { return adopt(bson_copy(&source)); }

Result<Document> Document::from_bytes(std::span<const std::uint8_t> bytes) {
  bson_t view;
  // Five bytes is the smallest BSON document: a 4-byte length and the final zero. bson_init_static
  // only views the caller's bytes, so copy_of makes the owned copy once well_formed accepts them.
  if (bytes.size() < 5 || bytes.size() > kMaxDocumentSize ||
      !bson_init_static(&view, bytes.data(), bytes.size())) {
    return Error{"store: not a BSON document"};
  }
  if (!well_formed(view)) return Error{"store: not a well-formed BSON document"};
  return copy_of(view);
}

Result<Document> Document::from_json(std::string_view json) {
  bson_error_t error;
  bson_t* parsed = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                      static_cast<ssize_t>(json.size()), &error);
  if (parsed == nullptr) return Error{std::string("store: ") + error.message};
  return adopt(parsed);
}

const std::uint8_t* Document::data() const { return bson_get_data(bson_); }

std::size_t Document::size() const { return bson_->len; }

bool Document::empty() const { return bson_count_keys(bson_) == 0; }

std::string Document::to_json() const {
  size_t length = 0;
  char* json = bson_as_canonical_extended_json(bson_, &length);
  if (json == nullptr) return "<invalid BSON>";
  std::string text(json, length);
  bson_free(json);
  return text;
}

// Sizes are compared first, so memcmp only runs on equal lengths. The same fields in another order
// compare unequal.
bool operator==(const Document& a, const Document& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qv::store
