// How the node finds its way into the network before its event loop starts: fetch_relay_list asks
// the network's web service for the relays and stores them in `relays`; dial_relays picks one of
// them at random, moves it to `relay` (the relay in use) and asks the swarm to dial it. Whether
// the dial succeeds is learnt later by the event loop.
//
// Called by the node task, one after the other, on its own thread; both block on their I/O.
// Failures are the fixed texts below; neither writes the log (the node task logs and shows them).
// A refused "status" event is returned as the failure, since the node task stops on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/events.h"
#include "common/result.h"
#include "consensus/world.h"
#include "store/database.h"

namespace qv::node {

inline constexpr std::string_view kRelayListPath = "/api/relays";

// Bounds on the relay-list answer. The list is a small JSON document, so a body past
// max_body_bytes, a transfer that delivers no byte for stall_timeout, and an exchange that has not
// ended by deadline are all taken as the service not answering.
struct RelayListLimits {
  std::uint64_t max_body_bytes = 1024 * 1024;
  std::chrono::seconds stall_timeout{60};
  std::chrono::milliseconds deadline{120'000};
};

// HTTPS GET of "https://" + host + "/api/relays" (host may carry ":port"), then one Relay per
// listed Address inserted into `relays`, in list order, unchecked and not deduplicated.
// Failures: "Error from getting data - addresses(50)" (no answer, a body cut off, or one of the
// limits passed), "Error while cast response to json - addresses(47)", "there is no any relay in
// the network! please try later.", and "Failed to store relay in relays collection" when an
// insert fails.
Status fetch_relay_list(const store::Database& database, std::string_view web_service_host,
                        const RelayListLimits& limits = {});

// Emits "status" "Relays found, Start dialing...", picks one stored relay uniformly, deletes one
// `relays` document with its addr, empties `relay`, inserts the picked relay there and dials its
// addr. Failures: "random relay has problem for deleting-(swarm/dialing 132)", "Deleting connected
// relays problem-(swarm/addresses 129)", "error from insert of relay into mongodb-(swarm/addresses
// 125)", and for the cases without a fixed text: "Failed to read stored relays", "There is no
// relay to dial", "Relay address is not a valid multiaddr: <addr>", "Dialing relay was refused:
// <why>".
Status dial_relays(const store::Database& database, consensus::Network& network,
                   consensus::RandomSource& random, EventSink& events);

// The body as text by the charset of the Content-Type value: a byte-order mark wins (UTF-8,
// UTF-16LE, UTF-16BE; it is dropped); else the charset parameter (utf-8, utf-16le/be, the
// iso-8859-1/latin1/us-ascii family read as windows-1252 as browsers do, and every other charset
// that ICU's converters know: iso-8859-2, windows-1251, koi8-r, shift_jis, gbk, ...); a missing
// or unknown charset reads as UTF-8. Bytes invalid in the charset become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace qv::node
