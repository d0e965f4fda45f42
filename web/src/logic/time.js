// Reads the chain's time texts ("2024-01-05 09:03:07 UTC") and words their age. The web view's
// own date parser is not used: it may refuse that form or read it as local time. Pure apart
// from the clock passed in.

import dayjs from "dayjs";
import relativeTime from "dayjs/plugin/relativeTime.js";

dayjs.extend(relativeTime);

const TIME_TEXT = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) UTC$/;

export const INVALID_DATE = "Invalid date";

// Milliseconds since the epoch, or null when the text is not a valid time text.
export function parseTimeText(text) {
  const match = TIME_TEXT.exec(typeof text === "string" ? text : "");
  if (!match) return null;
  const [year, month, day, hour, minute, second] = match.slice(1).map(Number);
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return null;
  const millis = Date.UTC(year, month - 1, day, hour, minute, second);
  const check = new Date(millis);
  if (check.getUTCFullYear() !== year || check.getUTCMonth() !== month - 1 || check.getUTCDate() !== day) return null;
  return millis;
}

// "a few seconds ago", "2 minutes ago", ...; "Invalid date" for an empty or unreadable text.
export function relativeAge(text, nowMillis) {
  const millis = parseTimeText(text);
  if (millis === null) return INVALID_DATE;
  return dayjs(millis).from(dayjs(nowMillis));
}
