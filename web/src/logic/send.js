// The transaction form's checks before the confirmation dialog, in the order the user meets
// them. Pure; returns the first failing check's description, or null when all pass.

import { coversValueAndFee, isPlainDecimal, isZeroAtValuePlaces } from "./decimal.js";

export const SEND_CHECKS = {
  recipientMissing: "Wallet address is required! Please enter wallet address to proceed.",
  recipientIsSelf: "Wallet address must be different from yours!",
  valueIncorrect: "Value is incorrect.",
  leadingZero: "Invalid value format. If starting with 0, it must be followed by a decimal point.",
  insufficientFunds: "Insufficient funds. Please check your balance including the 1% fee.",
};

// A negative or non-numeric value is refused with the same text as an empty one. So is one that
// is zero at 12 places ("0.0", "0.0000000000001"), once the leading-zero check has had its say
// ("00.0" gets that check's text): the back end would otherwise sign and post it.
export function firstFailedCheck({ recipient, ownAddress, value, fee, balance }) {
  if (recipient === "") return SEND_CHECKS.recipientMissing;
  if (recipient === ownAddress) return SEND_CHECKS.recipientIsSelf;
  if (value === "" || value === "0" || !isPlainDecimal(value)) return SEND_CHECKS.valueIncorrect;
  if (value[0] === "0" && value[1] !== ".") return SEND_CHECKS.leadingZero;
  if (isZeroAtValuePlaces(value)) return SEND_CHECKS.valueIncorrect;
  if (!coversValueAndFee(balance, value, fee)) return SEND_CHECKS.insufficientFunds;
  return null;
}

// The reply of send_transaction is a JSON string holding the JSON text of {status, description}.
export function readSendReply(reply) {
  const text = typeof reply === "string" ? reply : JSON.stringify(reply);
  const result = JSON.parse(text);
  if (!result || typeof result !== "object" || typeof result.status !== "string") {
    throw new Error("unreadable reply");
  }
  return { status: result.status, description: String(result.description ?? "") };
}
