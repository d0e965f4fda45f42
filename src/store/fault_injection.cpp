// The fault-injecting wrapper of the tests; see fault_injection.h.
#include "store/fault_injection.h"

#include "store/engine.h"

namespace qv::store {
namespace {

// Every injected failure gives the same text, so tests can tell it apart from a real engine error.
Error injected() { return Error{std::string(kInjectedFaultText)}; }

// Hands out the inner cursor's documents until document number `fail_at`, which fails.
class FailingCursor : public CursorSource {
 public:
  FailingCursor(Cursor inner, std::uint64_t fail_at)
      : inner_(std::move(inner)), fail_at_(fail_at) {}
  Result<std::optional<Document>> next() override {
    // position_ counts every call, the failing one included, and the failing call does not read
    // the inner cursor. Example with fail_at_ 3: calls 1 and 2 give inner documents 1 and 2, call
    // 3 fails, and call 4 gives inner document 3. Call 3 fails even when the inner cursor held
    // only two documents.
    if (++position_ == fail_at_) return injected();
    return inner_.next();
  }

 private:
  Cursor inner_;
  std::uint64_t fail_at_;
  std::uint64_t position_ = 0;
};

// Each operation first asks on_call, which counts the call and applies the rules. An injected
// failure returns before the inner engine is touched, so nothing changes; otherwise the call is
// forwarded unchanged.
class FaultyEngine final : public Engine {
 public:
  FaultyEngine(std::shared_ptr<Engine> inner, std::shared_ptr<FaultInjector> faults)
      : inner_(std::move(inner)), faults_(std::move(faults)) {}

  Result<Cursor> find(std::string_view collection, const Document& filter,
                      const FindOptions& options) override {
    auto decision = faults_->on_call(Operation::find, collection);
    // A cursor_document of 0 fails the find itself. A nonzero one lets the find run and wraps its
    // cursor.
    if (decision.fail && decision.cursor_document == 0) return injected();
    auto cursor = inner_->find(collection, filter, options);
    return wrap(std::move(cursor), decision);
  }
  Result<std::optional<Document>> find_one(std::string_view collection, const Document& filter,
                                           const FindOptions& options) override {
    // Operations without a cursor ignore cursor_document, so a fail_cursor rule on them fails the
    // whole call.
    if (faults_->on_call(Operation::find_one, collection).fail) return injected();
    return inner_->find_one(collection, filter, options);
  }
  Status insert_one(std::string_view collection, const Document& document) override {
    if (faults_->on_call(Operation::insert_one, collection).fail) return injected();
    return inner_->insert_one(collection, document);
  }
  Result<UpdateResult> replace_one(std::string_view collection, const Document& filter,
                                   const Document& replacement) override {
    if (faults_->on_call(Operation::replace_one, collection).fail) return injected();
    return inner_->replace_one(collection, filter, replacement);
  }
  Result<UpdateResult> update_one(std::string_view collection, const Document& filter,
                                  const Document& update) override {
    if (faults_->on_call(Operation::update_one, collection).fail) return injected();
    return inner_->update_one(collection, filter, update);
  }
  Result<UpdateResult> update_many(std::string_view collection, const Document& filter,
                                   const Document& update) override {
    if (faults_->on_call(Operation::update_many, collection).fail) return injected();
    return inner_->update_many(collection, filter, update);
  }
  Result<std::uint64_t> delete_one(std::string_view collection, const Document& filter) override {
    if (faults_->on_call(Operation::delete_one, collection).fail) return injected();
    return inner_->delete_one(collection, filter);
  }
  Result<std::uint64_t> delete_many(std::string_view collection, const Document& filter) override {
    if (faults_->on_call(Operation::delete_many, collection).fail) return injected();
    return inner_->delete_many(collection, filter);
  }
  Result<std::uint64_t> count(std::string_view collection, const Document& filter) override {
    if (faults_->on_call(Operation::count, collection).fail) return injected();
    return inner_->count(collection, filter);
  }
  Result<Cursor> aggregate(std::string_view collection,
                           const std::vector<Document>& pipeline) override {
    auto decision = faults_->on_call(Operation::aggregate, collection);
    if (decision.fail && decision.cursor_document == 0) return injected();
    return wrap(inner_->aggregate(collection, pipeline), decision);
  }
  Status drop_collection(std::string_view collection) override {
    if (faults_->on_call(Operation::drop_collection, collection).fail) return injected();
    return inner_->drop_collection(collection);
  }
  Status restore(std::string_view collection, const std::filesystem::path& dump_file) override {
    if (faults_->on_call(Operation::restore, collection).fail) return injected();
    return inner_->restore(collection, dump_file);
  }
  Status drop_database() override {
    // Database-wide operations pass "" as the collection, so only rules made with an empty
    // collection match them.
    if (faults_->on_call(Operation::drop_database, "").fail) return injected();
    return inner_->drop_database();
  }
  Status run_in_transaction(const std::function<Status()>& work) override {
    if (faults_->on_call(Operation::run_in_transaction, "").fail) return injected();
    // The check comes before the inner engine opens the unit, so `work` never runs when the
    // failure is injected.
    return inner_->run_in_transaction(work);
  }

 private:
  // A failed find and a call with no failing rule pass through as they are. Otherwise the real
  // cursor is put inside a FailingCursor.
  static Result<Cursor> wrap(Result<Cursor> cursor, FaultInjector::Decision decision) {
    if (!cursor.ok() || !decision.fail) return cursor;
    return Cursor(
        std::make_unique<FailingCursor>(std::move(cursor.value()), decision.cursor_document));
  }

  std::shared_ptr<Engine> inner_;
  std::shared_ptr<FaultInjector> faults_;
};

}  // namespace

void FaultInjector::fail(Operation operation, std::string_view collection, std::uint64_t nth_call) {
  std::lock_guard lock(mutex_);
  // A cursor_document of 0 marks a rule that fails the operation itself.
  rules_.push_back({operation, std::string(collection), nth_call, 0});
}

void FaultInjector::fail_cursor(Operation operation, std::string_view collection,
                                std::uint64_t document, std::uint64_t nth_call) {
  std::lock_guard lock(mutex_);
  // A document of 0 becomes 1, so a fail_cursor rule always targets a document and never the call
  // itself. seen starts at 0, so nth_call counts from when the rule is added.
  rules_.push_back({operation, std::string(collection), nth_call, document == 0 ? 1 : document});
}

void FaultInjector::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

std::uint64_t FaultInjector::calls(Operation operation) const {
  std::lock_guard lock(mutex_);
  // calls_ is indexed by the enum's value and has one slot for each of the 14 Operations.
  return calls_[static_cast<std::size_t>(operation)];
}

FaultInjector::Decision FaultInjector::on_call(Operation operation, std::string_view collection) {
  std::lock_guard lock(mutex_);
  // Every call is counted, including calls that match no rule.
  ++calls_[static_cast<std::size_t>(operation)];
  Decision decision;
  for (Rule& rule : rules_) {
    if (rule.operation != operation) continue;
    if (!rule.collection.empty() && rule.collection != collection) continue;
    // Each matching rule's seen is raised even after an earlier rule has already decided to fail,
    // so every rule's nth count stays accurate. Example: with fail(insert_one, "Blocks", 2), only
    // the second matching insert fails.
    ++rule.seen;
    if (rule.nth_call != 0 && rule.seen != rule.nth_call) continue;
    // The first matching rule, in insertion order, sets the decision and its cursor_document.
    if (!decision.fail) decision = {true, rule.cursor_document};
  }
  return decision;
}

Database with_faults(const Database& inner, std::shared_ptr<FaultInjector> faults) {
  // The wrapper reuses inner's engine, so the faulty handle and `inner` see the same data.
  return Database(std::make_shared<FaultyEngine>(inner.engine(), std::move(faults)));
}

}  // namespace qv::store
