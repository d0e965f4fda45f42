// Topping the relay connections up to three.
#include "consensus/relay_upkeep.h"

#include <optional>
#include <vector>

#include "chain/bson_reader.h"
#include "consensus/block_generation.h"

namespace qv::consensus {

Status count_relays(World& world) {
  const store::Collection known = world.database.collection(kKnownRelaysCollection);
  Result<std::uint64_t> known_count = known.count(store::Document());
  Result<std::uint64_t> in_use =
      world.database.collection(kRelaysInUseCollection).count(store::Document());
  if (!known_count.ok() || !in_use.ok()) return Error{"Failed to count relays"};
  // Nothing to do when three or more relays are already in use or none is known; both cases return
  // success.
  if (*in_use >= kWantedRelays || *known_count == 0) return {};

  Result<store::Cursor> cursor = known.find(store::Document());
  if (!cursor.ok()) return Error{"Failed to find relays"};
  std::vector<chain::Relay> relays;
  while (true) {
    Result<std::optional<store::Document>> next = cursor->next();
    // A failed cursor step ends the scan the same way the end of the results does, and the relays
    // read so far are still dialed.
    if (!next.ok() || !*next) break;
    Result<chain::Relay> relay = chain::read_relay_bson(*(*next)->bson());
    // Documents that don't read as a Relay are skipped rather than failing the upkeep.
    if (relay.ok()) relays.push_back(std::move(*relay));
  }
  shuffle(world.random, relays);
  // This can't wrap, because the early return leaves in_use below kWantedRelays. With one relay in
  // use, missing is 2 and the first two shuffled relays are dialed.
  const std::uint64_t missing = kWantedRelays - *in_use;
  for (std::size_t i = 0; i < relays.size() && i < missing; ++i) {
    const DialOutcome outcome = world.network.dial(relays[i].addr);
    switch (outcome.kind) {
      case DialOutcome::Kind::unparsable:
        break;  // still one of the relays taken
      case DialOutcome::Kind::started:
        world.log.write_log("Dialing relay at " + outcome.address_text);
        break;
      case DialOutcome::Kind::refused:
        world.log.write_log("Failed to dial relay at " + outcome.address_text + ": " +
                            outcome.error);
        break;
    }
  }
  return {};
}

}  // namespace qv::consensus
