// The node task; see node_task.h.
#include "node/node_task.h"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "chain/wallet_key.h"
#include "consensus/relay_upkeep.h"
#include "consensus/turn.h"
#include "consensus/world.h"
#include "node/event_loop.h"
#include "node/relay_discovery.h"
#include "node/snapshot_sync.h"
#include "node/swarm_network.h"
#include "node/swarm_setup.h"
#include "store/chain_database.h"

namespace qv::node {
namespace {

class SystemClock final : public consensus::Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
};

class ThreadRandom final : public consensus::RandomSource {
 public:
  std::int64_t uniform_int(std::int64_t low, std::int64_t high) override {
    return std::uniform_int_distribution<std::int64_t>(low, high - 1)(engine_);
  }

 private:
  std::mt19937_64 engine_{std::random_device{}()};
};

// The swarm of one pass with the network thread it runs on. Going away closes the listener and
// every connection, then stops the thread.
class PassSwarm {
 public:
  static Result<std::unique_ptr<PassSwarm>> create(LogSink& log) {
    std::unique_ptr<PassSwarm> pass(new PassSwarm());
    auto made = create_swarm(pass->context_.get_executor(), [&log] {
      log.write_log("The node is busy: events from peers are dropped");
    });
    if (!made.ok()) return made.take_error();
    pass->swarm_ = std::move(made->first);
    pass->thread_ = std::thread([context = &pass->context_] { context->run(); });
    return pass;
  }
  ~PassSwarm() {
    if (swarm_) swarm_->shutdown();
    swarm_.reset();
    guard_.reset();
    context_.stop();
    if (thread_.joinable()) thread_.join();
  }
  NodeSwarm& swarm() { return *swarm_; }

 private:
  PassSwarm() = default;
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
      boost::asio::make_work_guard(context_);
  std::unique_ptr<NodeSwarm> swarm_;
  std::thread thread_;
};

// After a refused emission the task only ends: the watch has printed the line.
void fail(EmissionWatch& events, LogSink& log, std::string_view text) {
  if (events.refused()) return;
  log.write_log(text);
  consensus::emit_text_event(events, log, "error", text);
}

// The task stops at the first refused emission (the watch has printed its line).
Status emissions_delivered(const EmissionWatch& events) {
  if (std::optional<std::string> refused = events.refused()) return Error{std::move(*refused)};
  return ok_status();
}

bool internet_reachable(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), "80", &hints, &found);
  if (found != nullptr) freeaddrinfo(found);
  return status == 0;
}

// Makes sure a relay is known and starts dialling one; the failure text otherwise.
Status connect_to_relays(const store::Database& database, SwarmNetwork& network,
                         consensus::RandomSource& random, EmissionWatch& events, LogSink& log,
                         const NodeTaskSettings& settings) {
  consensus::emit_text_event(events, log, "status", "Check your internet...");
  QV_TRY_STATUS(emissions_delivered(events));
  if (!internet_reachable(settings.internet_check_host)) return Error{std::string(kNoInternet)};
  consensus::emit_text_event(events, log, "status", "Your internet is connected");
  QV_TRY_STATUS(emissions_delivered(events));
  consensus::emit_text_event(events, log, "status", "Checking for relays...");
  QV_TRY_STATUS(emissions_delivered(events));
  Result<std::uint64_t> known =
      database.collection(consensus::kKnownRelaysCollection).count(store::Document());
  if (!known.ok() || *known == 0) {
    QV_TRY_STATUS(fetch_relay_list(database, settings.web_service_host, settings.relay_list));
  }
  return dial_relays(database, network, random, events);
}

}  // namespace

bool is_restart_reason(std::string_view exit_reason) {
  for (std::string_view reason : kRestartReasons)
    if (exit_reason == reason) return true;
  return false;
}

void start_node(EventSink& shell_events, LogSink& log, std::string_view seed_phrase,
                std::string_view public_text, const NodeTaskSettings& settings) {
  // Everything the task emits goes through the watch, so a refused emission stops the task.
  EmissionWatch events(shell_events);
  std::printf("start\n");
  std::fflush(stdout);
  Result<chain::WalletKey> wallet = chain::WalletKey::from_text(public_text);
  if (!wallet.ok()) return;
  Result<store::Database> database = store::connect_database();
  if (!database.ok()) return fail(events, log, database.error());

  SystemClock clock;
  ThreadRandom random;
  while (true) {
    if (Status dropped = database->drop(); !dropped.ok()) {
      const std::string text = "drop database error: " + dropped.error();
      std::printf("%s\n", text.c_str());
      std::fflush(stdout);
      log.write_log(text);
    }
    // Every setting of the swarm is fixed, so a swarm that can't be built is an internal fault
    // of the machine: the task stops without a word to the front end or the log.
    Result<std::unique_ptr<PassSwarm>> pass = PassSwarm::create(log);
    if (!pass.ok()) return;
    NodeSwarm& swarm = (*pass)->swarm();
    SwarmNetwork network(swarm);
    if (Status connected = connect_to_relays(*database, network, random, events, log, settings);
        !connected.ok()) {
      return fail(events, log, connected.error());
    }
    std::error_code ignored;
    std::filesystem::remove(std::string(kLogFileName), ignored);

    std::string exit_reason;
    const consensus::NodeIdentity identity{*wallet, to_chain_peer_id(swarm.local_peer_id()).value(),
                                           seed_phrase};
    EventLoopWorld world{*database, events, log, clock, random, [&]() -> Status {
                           return sync_blockchain_snapshot(*database, events, log,
                                                           settings.snapshot);
                         }};
    world.emissions = &events;
    world.relay_dial_timeout = settings.relay_dial_timeout;
    run_event_loop(
        [&](std::chrono::steady_clock::time_point deadline) {
          return network.next_event_until(deadline);
        },
        network, world, identity, exit_reason);

    if (events.refused()) return;
    log.write_log(exit_reason);
    if (!is_restart_reason(exit_reason)) {
      consensus::emit_text_event(events, log, "error", exit_reason);
      return;
    }
    consensus::emit_text_event(events, log, "status", exit_reason);
    if (events.refused()) return;
  }
}

}  // namespace qv::node
