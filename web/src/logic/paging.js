// Page arithmetic of the blocks and mempool views: four entries a page, pages from 1. Pure.

export const PAGE_SIZE = 4;

export function pageCount(entries) {
  return entries > 0 ? Math.ceil(entries / PAGE_SIZE) : 0;
}

export function pageSlice(list, page) {
  return list.slice(PAGE_SIZE * page - PAGE_SIZE, PAGE_SIZE * page);
}

// The blocks view counts pages from the newest block's number, read from the first block of page 1.
export function blocksPageCount(newestNumber) {
  const number = Number(newestNumber);
  return Number.isFinite(number) && number > 0 ? Math.ceil(number / PAGE_SIZE) : 0;
}

// The page control's items: the first and last pages and the current one with a neighbour on
// each side, with "gap" between numbers that do not follow each other.
export function pageItems(current, count) {
  const pages = [...new Set([1, current - 1, current, current + 1, count])]
    .filter((page) => page >= 1 && page <= count)
    .sort((a, b) => a - b);
  const items = [];
  pages.forEach((page, index) => {
    if (index > 0 && page - pages[index - 1] > 1) items.push("gap");
    items.push(page);
  });
  return items;
}
