// What consensus reaches outside itself, as small interfaces: the network (publish on the gossip
// topic, send a request, dial an address), the clock and the random source; plus the event and
// log sinks of src/common and the database handle of src/store. `World` bundles them so that every
// consensus operation takes one parameter for its surroundings.
//
// The node's swarm implements Network; tests implement all of them with recording fakes. Calls
// come from the node task only, one at a time; implementations need no locking for consensus.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chain/records.h"
#include "common/events.h"
#include "common/log.h"
#include "common/result.h"
#include "consensus/turn.h"
#include "store/database.h"

namespace qv::consensus {

// The gossip topic every validator listens on.
inline constexpr std::string_view kValidatorsTopic = "Validators";

// How a dial of a relay's address went.
struct DialOutcome {
  enum class Kind {
    unparsable,  // the text is no multiaddress: nothing was dialled
    started,     // the swarm accepted the dial; the connection is reported later
    refused,     // the swarm refused it; `error` says why
  };
  Kind kind = Kind::unparsable;
  std::string address_text;  // the parsed address in its text form
  std::string error;
};

// The swarm as consensus needs it. send_request (from RequestSender) only queues.
class Network : public RequestSender {
 public:
  // Publishes the bytes on `topic`; any failure (no peers, too large, duplicate) is an error.
  virtual Status publish(std::string_view topic, std::string payload) = 0;
  virtual DialOutcome dial(std::string_view address) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // The current UTC time.
  virtual std::chrono::system_clock::time_point now() = 0;
};

// The thread's random generator. Choice and shuffle are built on uniform_int (random.h).
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A uniform integer in [low, high); high > low.
  virtual std::int64_t uniform_int(std::int64_t low, std::int64_t high) = 0;
};

// Who this node is: its wallet key, its peer id of this run and its seed phrase. The phrase stays
// with the node task, which owns it; consensus only borrows it to sign and never copies or logs it.
struct NodeIdentity {
  chain::WalletKey wallet;
  chain::PeerId peer_id;
  std::string_view seed_phrase;
};

struct World {
  store::Database database;
  Network& network;
  Clock& clock;
  RandomSource& random;
  EventSink& events;
  LogSink& log;
};

// Emits an event and goes on. A refusal is the sink's to report and act on: the node task's
// EmissionWatch (events.h) prints it and stops the task once the current step is done.
void emit_event(World& world, std::string_view name, std::string payload_json);
// The same for a payload that is one JSON string holding `text`.
void emit_text(World& world, std::string_view name, std::string_view text);

// A uniform index in [0, size); size > 0.
std::size_t choose_index(RandomSource& random, std::size_t size);

// Fisher-Yates shuffle with the given source.
template <typename T>
void shuffle(RandomSource& random, std::vector<T>& items) {
  for (std::size_t i = items.size(); i > 1; --i) {
    const std::size_t j = choose_index(random, i);
    std::swap(items[i - 1], items[j]);
  }
}

}  // namespace qv::consensus
