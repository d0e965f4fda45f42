// The key pair handed from the entry screens to the starter screen. It lives in this module's
// memory for the life of the document only: never in the address, the history, storage,
// cookies or the console.

let handedOver = null;

export function handOverKeyPair(privatePhrase, publicAddress) {
  handedOver = { private: privatePhrase, public: publicAddress };
}

// Empty texts when no pair was handed over (the starter opened directly).
export function takeKeyPair() {
  return handedOver ?? { private: "", public: "" };
}
