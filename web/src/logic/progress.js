// The start-up progress view's choices of what to show. Pure.

export const CAPTIONS = [
  "Powering Quorvelane with scalable document storage...",
  "Leveraging MongoDB's flexible schema for blockchain data...",
  "Enhancing Quorvelane performance with MongoDB...",
  "Ensuring data integrity with MongoDB's ACID transactions...",
  "Downloading MongoDB...",
];
export const FIRST_CAPTION = "Downloading MongoDB...";
export const CAPTION_MS = 12000;
// How long the old caption takes to leave before the new one enters.
export const CAPTION_LEAVE_MS = 300;

export function pickCaption(random) {
  return CAPTIONS[Math.min(Math.floor(random * CAPTIONS.length), CAPTIONS.length - 1)];
}

// "none" while an error stands, "download" while an installer downloads and no relay is known,
// otherwise "status".
export function middleBlock({ error, percent, relay }) {
  if (error !== "") return "none";
  if (typeof percent === "number" && percent > 0 && percent < 100 && relay === "") return "download";
  return "status";
}

export function bottomBlock({ error, loading, percent }) {
  if (error !== "") return "error";
  if (loading && percent === 0) return "spinner";
  return "none";
}
