// The interface between the database handles (database.h) and what stores the documents: the
// embedded SQLite engine, the fault-injecting wrapper of the tests, and any later engine.
//
// Callers never use it directly: Collection and Database forward to it, one call per operation,
// after checking the collection name. Implementations must accept calls from any thread at once and
// make every call atomic; their failure texts begin with "store: ".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "store/database.h"

namespace qv::store {

class Engine {
 public:
  virtual ~Engine() = default;

  virtual Result<Cursor> find(std::string_view collection, const Document& filter,
                              const FindOptions& options) = 0;
  virtual Result<std::optional<Document>> find_one(std::string_view collection,
                                                   const Document& filter,
                                                   const FindOptions& options) = 0;
  virtual Status insert_one(std::string_view collection, const Document& document) = 0;
  virtual Result<UpdateResult> replace_one(std::string_view collection, const Document& filter,
                                           const Document& replacement) = 0;
  virtual Result<UpdateResult> update_one(std::string_view collection, const Document& filter,
                                          const Document& update) = 0;
  virtual Result<UpdateResult> update_many(std::string_view collection, const Document& filter,
                                           const Document& update) = 0;
  virtual Result<std::uint64_t> delete_one(std::string_view collection, const Document& filter) = 0;
  virtual Result<std::uint64_t> delete_many(std::string_view collection,
                                            const Document& filter) = 0;
  virtual Result<std::uint64_t> count(std::string_view collection, const Document& filter) = 0;
  virtual Result<Cursor> aggregate(std::string_view collection,
                                   const std::vector<Document>& pipeline) = 0;
  virtual Status drop_collection(std::string_view collection) = 0;
  virtual Status restore(std::string_view collection, const std::filesystem::path& dump_file) = 0;
  virtual Status drop_database() = 0;
  // See Database::run_in_transaction.
  virtual Status run_in_transaction(const std::function<Status()>& work) = 0;
};

}  // namespace qv::store
