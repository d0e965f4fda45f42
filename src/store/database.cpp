// The database and collection handles, the cursor and the small helpers of database.h. The
// handles only check the collection name and forward to the engine.
#include "store/database.h"

#include <cctype>

#include "store/engine.h"

namespace qv::store {
namespace {

// Hands out a vector it owns, in order, moving each document out as it goes, so each document can
// be given only once. After the last one it keeps giving none.
class DocumentsSource : public CursorSource {
 public:
  explicit DocumentsSource(std::vector<Document> documents) : documents_(std::move(documents)) {}
  Result<std::optional<Document>> next() override {
    // For an empty vector, the very first call already gives none.
    if (position_ == documents_.size()) return std::optional<Document>();
    return std::optional<Document>(std::move(documents_[position_++]));
  }

 private:
  std::vector<Document> documents_;
  std::size_t position_ = 0;
};

Error invalid_name(const std::string& name) {
  return Error{"store: invalid collection name \"" + name + "\""};
}

}  // namespace

Cursor::Cursor(std::unique_ptr<CursorSource> source) : source_(std::move(source)) {}

Cursor Cursor::over(std::vector<Document> documents) {
  return Cursor(std::make_unique<DocumentsSource>(std::move(documents)));
}

// A failure is stored and repeated on every later call without asking the source again. Once the
// source gives none, finished_ keeps the source from being asked past its end. A Cursor with a
// null source reads as empty.
Result<std::optional<Document>> Cursor::next() {
  if (failure_) return *failure_;
  if (finished_ || !source_) return std::optional<Document>();
  auto next = source_->next();
  if (!next.ok()) {
    // The error is copied into failure_ because `next` itself is still returned to this caller.
    failure_ = Error{next.error()};
    return next;
  }
  if (!next.value()) finished_ = true;
  return next;
}

Collection::Collection(std::shared_ptr<Engine> engine, std::string name)
    : engine_(std::move(engine)), name_(std::move(name)) {}

// Every Collection method checks the name first. A bad name therefore fails with the same text for
// any operation, and the engine is never reached.
Result<Cursor> Collection::find(const Document& filter, const FindOptions& options) const {
  if (!valid_collection_name(name_)) return invalid_name(name_);
  return engine_->find(name_, filter, options);
}

Result<std::optional<Document>> Collection::find_one(const Document& filter,
                                                     const FindOptions& options) const {
  if (!valid_collection_name(name_)) return invalid_name(name_);
  return engine_->find_one(name_, filter, options);
}

Status Collection::insert_one(const Document& document) const {
  if (!valid_collection_name(name_)) return invalid_name(name_);
  return engine_->insert_one(name_, document);
}

Result<UpdateResult> Collection::replace_one(const Document& filter,
                                             const Document& replacement) const {
  if (!valid_collection_name(name_)) return invalid_name(name_);
  return engine_->replace_one(name_, filter, replacement);
}

Result<UpdateResult> Collection::update_one(const Document& filter, const Document& update) const {
  if (!valid_collection_name(name_)) return invalid_name(name_);
  return engine_->update_one(name_, filter, update);
}

Result<UpdateResult> Collection::update_many(const Document& filter, const Document& update) const {
  if (!valid_collection_name(name_)) return invalid_name(name_);
  return engine_->update_many(name_, filter, update);
}

Result<std::uint64_t> Collection::delete_one(const Document& filter) const {
  if (!valid_collection_name(name_)) return invalid_name(name_);
  return engine_->delete_one(name_, filter);
}

Result<std::uint64_t> Collection::delete_many(const Document& filter) const {
  if (!valid_collection_name(name_)) return invalid_name(name_);
  return engine_->delete_many(name_, filter);
}

Result<std::uint64_t> Collection::count(const Document& filter) const {
  if (!valid_collection_name(name_)) return invalid_name(name_);
  return engine_->count(name_, filter);
}

Result<Cursor> Collection::aggregate(const std::vector<Document>& pipeline) const {
  if (!valid_collection_name(name_)) return invalid_name(name_);
  return engine_->aggregate(name_, pipeline);
}

Status Collection::drop() const {
  if (!valid_collection_name(name_)) return invalid_name(name_);
  return engine_->drop_collection(name_);
}

Status Collection::restore(const std::filesystem::path& dump_file) const {
  if (!valid_collection_name(name_)) return invalid_name(name_);
  return engine_->restore(name_, dump_file);
}

Database::Database(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

// The name is not checked here. An invalid name still gives a handle, and the failure shows up on
// its first operation.
Collection Database::collection(std::string_view name) const {
  return Collection(engine_, std::string(name));
}

Status Database::drop() const { return engine_->drop_database(); }

Status Database::run_in_transaction(const std::function<Status()>& work) const {
  return engine_->run_in_transaction(work);
}

std::string escape_regex(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    // The u < 0x80 test keeps std::isalnum to ASCII values and passes the bytes of multibyte UTF-8
    // sequences through whole, with no backslash inserted inside them.
    if (u < 0x80 && !std::isalnum(u) && c != '_') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

// Examples: "Blocks" passes, while "", "a$b", a name holding NUL and "system.users" fail.
bool valid_collection_name(std::string_view name) {
  return !name.empty() && name.find('$') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && !name.starts_with("system.");
}

}  // namespace qv::store
