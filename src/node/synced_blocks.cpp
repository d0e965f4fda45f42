// The chain ordering of the pending blocks after a snapshot.
#include "node/synced_blocks.h"

#include <iostream>
#include <string>

#include "common/debug_text.h"
#include "consensus/turn.h"

namespace qv::node {
namespace {

// Lists the hash the chain must continue from and every remaining block's previous hash, so a
// missing link can be spotted.
std::string no_start_diagnostic(std::string_view current,
                                const consensus::PendingBlocks& remaining) {
  std::string text = "last block: ";
  text += current;
  text += " \nremaining blocks hash: [";
  for (std::size_t i = 0; i < remaining.size(); ++i) {
    if (i > 0) text += ", ";
    append_debug_quoted(text, remaining[i].header.previous);
  }
  text += "]\n";
  return text;
}

}  // namespace

// Works on a copy and replaces pending only on success. Each pass takes the first remaining block
// whose previous equals the current hash: last hash A, pending [C(prev B), B(prev A)] gives B,
// then C. An empty pending fails with kMissedBlocks.
Status sort_synced_blocks(consensus::PendingBlocks& pending, const std::vector<chain::Block>& last,
                          EventSink& events, LogSink& log) {
  consensus::emit_text_event(events, log, "status", "Sorting Blocks...");
  // Without a local last block there is nothing the chain could start from.
  if (last.empty()) return Error{std::string(kMissedBlocks)};

  consensus::PendingBlocks remaining = pending;
  const std::size_t count = remaining.size();
  consensus::PendingBlocks sorted;
  sorted.reserve(count);
  // Only the first of the last blocks anchors the chain.
  std::string current = last.front().header.hash;

  const auto follows = [&current](const chain::Block& block) {
    return block.header.previous == current;
  };
  bool start_found = false;
  for (const chain::Block& block : remaining) {
    if (follows(block)) {
      start_found = true;
      break;
    }
  }
  if (!start_found) {
    // Written to standard output, not to the log; the run still fails afterwards.
    std::cout << no_start_diagnostic(current, remaining) << std::flush;
  }

  for (std::size_t pass = 0; pass < count; ++pass) {
    auto next = remaining.begin();
    while (next != remaining.end() && !follows(*next)) ++next;
    if (next == remaining.end()) return Error{std::string(kMissedBlocks)};
    current = next->header.hash;
    sorted.push_back(std::move(*next));
    remaining.erase(next);
  }
  if (!start_found) return Error{std::string(kMissedBlocks)};

  pending = std::move(sorted);
  consensus::emit_text_event(events, log, "status", "Blocks Sorted");
  return {};
}

}  // namespace qv::node
