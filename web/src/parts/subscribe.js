// Subscribes to several events one after another, in the order given, and gives back a function
// that ends those already made (and those still to come, once they are in place). Used by the
// dashboard's parts; a subscription that fails to be made is skipped.

import { listen } from "../bridge.js";

export function subscribeInOrder(pairs) {
  const ends = [];
  let ended = false;
  (async () => {
    for (const [name, handler] of pairs) {
      const end = await listen(name, handler).catch(() => null);
      if (!end) continue;
      if (ended) end();
      else ends.push(end);
    }
  })();
  return () => {
    ended = true;
    for (const end of ends.splice(0)) end();
  };
}
