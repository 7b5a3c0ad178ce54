// The page's lists of block names, kept in one place:
//   "asks": the blocks each chapter asks for when it starts, in that order (each block is asked
//           for at most once per page, whichever chapter asks first);
//   "then": per chapter, a block that arrived without error -> the blocks the chapter asks for next;
//   "call_totals": the blocks whose per-part call totals add up in the data's "calls", the totals
//           chapter 1 shows.
// PAGE_BLOCKS's value is written as JSON (quoted keys, no comments or trailing commas inside it):
// a C++ test reads it from this file as JSON and holds it to the server's block table.
export const PAGE_BLOCKS = {
  "asks": {
    "ch1": ["prompt", "logits", "steps"],
    "ch2": ["prompt", "logits", "steps", "ch2"],
    "ch3": ["prompt", "ch3"],
    "ch4": ["prompt", "ch4"],
    "ch5": ["prompt", "logits", "steps", "lens"]
  },
  "then": {
    "ch1": { "steps": ["checks"] }
  },
  "call_totals": ["prompt", "logits", "steps", "lens"]
};
