// A database wrapper for tests that makes chosen operations fail, so that every failure path of
// the code above the store can be reached with a real engine underneath.
//
// Usage:
//   auto faults = std::make_shared<store::FaultInjector>();
//   store::Database db = store::with_faults(store::open_memory_database(), faults);
//   faults->fail(store::Operation::find_one, "persons");          // every find_one on persons
//   faults->fail(store::Operation::insert_one, "Blocks", 2);      // only the 2nd insert_one
//   faults->fail_cursor(store::Operation::find, "Blocks", 3);     // its cursor fails at doc 3
//
// Operations that are not made to fail go to the wrapped engine unchanged. A failed operation
// changes nothing. Rules may be added and cleared from any thread while the database is in use.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.h"

namespace qv::store {

enum class Operation {
  find,
  find_one,
  insert_one,
  replace_one,
  update_one,
  update_many,
  delete_one,
  delete_many,
  count,
  aggregate,
  drop_collection,
  restore,
  drop_database,
  run_in_transaction,  // the unit fails before `work` runs
};

// The text every injected failure gives.
inline constexpr std::string_view kInjectedFaultText = "store: injected fault";

class FaultInjector {
 public:
  // Makes `operation` on `collection` ("" = any collection) fail: on every call when `nth_call`
  // is 0, otherwise only on the nth matching call from now on (1 = the next one).
  void fail(Operation operation, std::string_view collection = "", std::uint64_t nth_call = 0);
  // The operation (find or aggregate) itself succeeds, but its cursor fails when asked for its
  // document number `document` (1 = the first); on every call, or only the nth as above.
  void fail_cursor(Operation operation, std::string_view collection, std::uint64_t document,
                   std::uint64_t nth_call = 0);
  void clear();

  // How many calls of `operation` have been seen (failed or not), on any collection.
  std::uint64_t calls(Operation operation) const;

  // For the wrapper: records one call and says whether it fails, and at which document (0 = the
  // operation itself).
  struct Decision {
    bool fail = false;
    std::uint64_t cursor_document = 0;
  };
  Decision on_call(Operation operation, std::string_view collection);

 private:
  struct Rule {
    Operation operation;
    std::string collection;
    std::uint64_t nth_call;  // 0 = every call
    std::uint64_t cursor_document;
    std::uint64_t seen = 0;
  };
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::vector<std::uint64_t> calls_ = std::vector<std::uint64_t>(14, 0);
};

// A handle on the same data as `inner`, whose operations first ask `faults`.
Database with_faults(const Database& inner, std::shared_ptr<FaultInjector> faults);

}  // namespace qv::store
