// The chain ordering of the pending blocks after a snapshot.
#include "node/synced_blocks.h"

#include <cstdio>
#include <iostream>
#include <string>

#include "node/core/turn.h"

namespace qv::node {
namespace {

// A text in double quotes with quotes, backslashes and control characters escaped, so that a
// peer's text can't put terminal control sequences on the console.
void append_quoted(std::string_view text, std::string& out) {
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escaped[16];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", byte);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string no_start_diagnostic(std::string_view current, const PendingBlocks& remaining) {
  std::string text = "last block: ";
  text += current;
  text += " \nremaining blocks hash: [";
  for (std::size_t i = 0; i < remaining.size(); ++i) {
    if (i > 0) text += ", ";
    append_quoted(remaining[i].header.previous, text);
  }
  text += "]\n";
  return text;
}

}  // namespace

Status sort_synced_blocks(PendingBlocks& pending, const std::vector<chain::Block>& last,
                          EventSink& events, LogSink& log) {
  emit_text_event(events, log, "status", "Sorting Blocks...");
  // Without a local last block there is nothing the chain could start from.
  if (last.empty()) return Error{std::string(kMissedBlocks)};

  PendingBlocks remaining = pending;
  const std::size_t count = remaining.size();
  PendingBlocks sorted;
  sorted.reserve(count);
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
  emit_text_event(events, log, "status", "Blocks Sorted");
  return {};
}

}  // namespace qv::node
