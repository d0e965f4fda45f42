// The queue fold behind `compute_merkel`; see merkle.h.
#include "chain/merkle.h"

#include <deque>

#include "chain/crypto.h"

namespace qv::chain {

std::vector<std::string> compute_merkel(const std::vector<std::string>& texts) {
  std::deque<std::string> queue(texts.begin(), texts.end());
  std::string joined;
  // Each round joins the characters of the two front texts and appends their hash at the back, so
  // an odd text left over is paired later: for a, b, c the root is sha256_hex(c + sha256_hex(a +
  // b)).
  while (queue.size() > 1) {
    joined.assign(queue.front());
    queue.pop_front();
    joined.append(queue.front());
    queue.pop_front();
    queue.push_back(sha256_hex(joined));
  }
  return std::vector<std::string>(std::make_move_iterator(queue.begin()),
                                  std::make_move_iterator(queue.end()));
}

}  // namespace qv::chain
