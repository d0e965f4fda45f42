// Shortening of long texts (hashes, addresses) in the list views. Pure.

export function shorten(text, limit) {
  const characters = Array.from(String(text ?? ""));
  return characters.length > limit ? characters.slice(0, limit).join("") + "..." : characters.join("");
}
