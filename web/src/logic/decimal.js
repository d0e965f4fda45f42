// Exact decimal texts for the transaction form: the value's 12-place rounding, the 1 % fee and
// the funds check. Everything works on the digits, never through floating point, so the amount
// that is sent is the one the user sees. Pure.

const SIGNED_DECIMAL = /^([+-]?)(\d*)(?:\.(\d*))?$/;
const PLAIN_DECIMAL = /^(?:\d+(?:\.\d+)?|\.\d+)$/;

export const VALUE_PLACES = 12;

// A non-negative decimal written with digits and at most one point, as the back end reads values.
export function isPlainDecimal(text) {
  return PLAIN_DECIMAL.test(text);
}

// Reads a decimal text as {sign, units: BigInt, scale}, or null when it is no decimal.
export function parseDecimal(text) {
  const match = SIGNED_DECIMAL.exec(text);
  if (!match) return null;
  const [, sign, whole, fraction = ""] = match;
  if (whole === "" && fraction === "") return null;
  if (text.endsWith(".") && fraction === "") return null;
  const units = BigInt((whole || "0") + fraction);
  return { negative: sign === "-" && units !== 0n, units, scale: fraction.length };
}

// Rounds to `places` decimals, halves away from zero.
function rescale({ negative, units, scale }, places) {
  if (scale <= places) return { negative, units: units * 10n ** BigInt(places - scale), scale: places };
  const divisor = 10n ** BigInt(scale - places);
  let rounded = units / divisor;
  if ((units % divisor) * 2n >= divisor) rounded += 1n;
  return { negative: negative && rounded !== 0n, units: rounded, scale: places };
}

function format({ negative, units, scale }) {
  let digits = units.toString();
  if (scale === 0) return (negative ? "-" : "") + digits;
  digits = digits.padStart(scale + 1, "0");
  return (negative ? "-" : "") + digits.slice(0, -scale) + "." + digits.slice(-scale);
}

// The value field's rule: a text with more than 12 characters after its first point becomes
// that number written with exactly 12 decimals (nearest); any other text stays as it is.
export function roundValueInput(text) {
  const point = text.indexOf(".");
  if (point < 0 || text.length - point - 1 <= VALUE_PLACES) return text;
  const value = parseDecimal(text);
  return value ? format(rescale(value, VALUE_PLACES)) : text;
}

// True when the value is a decimal that is zero once cut to 12 places, as the back end cuts it:
// such a transfer would move nothing.
export function isZeroAtValuePlaces(text) {
  const value = parseDecimal(text);
  if (!value) return false;
  const cut = value.scale <= VALUE_PLACES ? value.units : value.units / 10n ** BigInt(value.scale - VALUE_PLACES);
  return cut === 0n;
}

// 1 % of the value to 12 decimals (nearest), without trailing zeros: "150" gives "1.5". A value
// below zero is refused by the checks and has no fee: "0".
export function feeText(value) {
  if (value === "") return "0";
  const parsed = parseDecimal(value);
  if (!parsed || parsed.negative) return "0";
  const fee = format(rescale({ ...parsed, scale: parsed.scale + 2 }, VALUE_PLACES));
  return fee.replace(/0+$/, "").replace(/\.$/, "");
}

// True when balance >= value + fee, compared exactly; an unreadable balance holds no funds.
export function coversValueAndFee(balance, value, fee) {
  const parts = [balance, value, fee].map(parseDecimal);
  if (parts.some((part) => part === null)) return false;
  const places = Math.max(...parts.map((part) => part.scale));
  const [b, v, f] = parts.map((part) => {
    const scaled = rescale(part, places).units;
    return part.negative ? -scaled : scaled;
  });
  return b >= v + f;
}
