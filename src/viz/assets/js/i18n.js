// The page's messages: the catalogs and the language shown, set once the page starts (app.js),
// and the lookups every view uses: t (a message), tf (with its placeholders filled) and tn (a count
// with its noun).
import { koluLogic } from "./logic.js";

export const koluText = (() => {
  const L = koluLogic;
  const state = { catalogs: {}, lang: "en" };
  const t = (id, context) => L.lookup(state.catalogs, state.lang, id, context);
  const tf = (id, args, context) => L.format(t(id, context), args);  // ids from the caller
  const tn = (one, many, n, context) => L.plural(state.catalogs, state.lang, one, many, n, context);
  return { state, t, tf, tn };
})();
