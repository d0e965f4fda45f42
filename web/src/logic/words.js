// Splits a seed phrase into the cells of the word grid. Pure; used by the key entry and key
// generation screens and by the unit tests.

export const GRID_SIZE = 24;
export const EMPTY_CELL = "...";

// Splits at every single blank, so runs of blanks and leading or trailing blanks give empty
// words; an empty word shows as "...". With `pad`, "..." cells follow up to 24 cells in all.
export function gridCells(phrase, pad) {
  const cells = phrase.split(" ").map((word) => (word === "" ? EMPTY_CELL : word));
  if (pad) while (cells.length < GRID_SIZE) cells.push(EMPTY_CELL);
  return cells;
}
