// The page's own sources as the tests read them: its scripts (ES modules under js/, imported
// as they are), the catalogs, and every message id the page looks up.
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const ASSETS = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "src", "viz", "assets");
export const CHAPTERS = ["ch1", "ch2", "ch3", "ch4", "ch5"];
export const CATALOG_FILES = ["app", ...CHAPTERS];
const CONTEXT_SEP = "\u0004";

export const readAsset = (path) => readFileSync(join(ASSETS, path), "utf8");

// The page's plain functions and its block lists, run outside a browser.
export { koluLogic } from "../../src/viz/assets/js/logic.js";
export { PAGE_BLOCKS } from "../../src/viz/assets/js/blocks.js";

// One catalog file per (language, name), parsed; and the merged catalog (the first file wins).
export function loadCatalogs(lang = "ja") {
  const files = CATALOG_FILES.map((name) => ({ name, entries: JSON.parse(readAsset(`i18n/${lang}/${name}.json`)) }));
  const merged = {};
  for (const { entries } of files) for (const [k, v] of Object.entries(entries)) if (!(k in merged)) merged[k] = v;
  return { files, merged };
}

const decodeEntities = (s) => s.replace(/&amp;/g, "&").replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&quot;/g, '"').replace(/&#39;/g, "'");

// The arguments of a call whose "(" is at `open`: top-level argument texts, split at commas,
// strings and brackets respected.
function callArgs(text, open) {
  const args = [];
  let depth = 0;
  let cur = "";
  for (let i = open + 1; i < text.length; i++) {
    const ch = text[i];
    if (ch === '"' || ch === "'" || ch === "`") {
      let j = i + 1;
      while (j < text.length && text[j] !== ch) j += text[j] === "\\" ? 2 : 1;
      cur += text.slice(i, j + 1);
      i = j;
      continue;
    }
    if ("([{".includes(ch)) depth++;
    if (")]}".includes(ch)) {
      if (depth === 0) { args.push(cur.trim()); return args; }
      depth--;
    }
    if (ch === "," && depth === 0) { args.push(cur.trim()); cur = ""; continue; }
    cur += ch;
  }
  throw new Error("an unclosed call");
}
const literal = (arg) => (/^"(?:[^"\\]|\\.)*"$/.test(arg) ? JSON.parse(arg) : null);

// Every message id the page uses, as {key (context + U+0004 + id, or the id), where}, and the
// places where a lookup's id or context is not written out (so no list could hold it).
// Scripts look messages up with t(id, context), tf(id, args, context) and
// tn(one, many, n, context) (the plural pair is keyed by `many`); markup marks translated text
// with data-i18n (its value is the context) and translated attributes with data-i18n-attr.
// A line holding the words "ids from the caller" passes ids through and is not read.
export function messageIds() {
  const ids = [];
  const unreadable = [];
  const html = ["app.html", ...CHAPTERS.map((c) => `chapters/${c}.html`)];
  const js = readdirSync(join(ASSETS, "js")).filter((f) => f.endsWith(".js")).sort().map((f) => `js/${f}`);
  if (js.length < 4) throw new Error("the page's scripts are not where the tests look for them");
  const sources = [...html, ...js].map((file) => [file, readAsset(file)]);
  for (const [file, text] of sources) {
    const isScript = file.endsWith(".js");
    const scripts = isScript ? [text] : [];
    const markup = isScript ? "" : text.replace(/<script>([\s\S]*?)<\/script>/g, (whole, body) => { scripts.push(body); return ""; })
      .replace(/<style>[\s\S]*?<\/style>/g, "");
    for (const m of markup.matchAll(/<(\w+)((?:\s[^>]*)?)>([^<]*)<\/\1>/g)) {
      const attrs = m[2];
      const flag = /\sdata-i18n(?:="([^"]*)")?(?=[\s>]|$)/.exec(attrs);
      if (flag) ids.push({ key: (flag[1] ? flag[1] + CONTEXT_SEP : "") + decodeEntities(m[3].trim()), where: file });
    }
    for (const m of markup.matchAll(/<\w+\s[^>]*data-i18n-attr="([^"]*)"[^>]*>/g)) {
      for (const attr of m[1].split(/\s+/).filter(Boolean)) {
        const value = new RegExp("\\s" + attr + '="([^"]*)"').exec(m[0]);
        if (value) ids.push({ key: decodeEntities(value[1]), where: file });
      }
    }
    for (const script of scripts) {
      const lines = script.split("\n");
      lines.forEach((line, n) => {
        if (line.includes("ids from the caller")) return;
        for (const m of line.matchAll(/(?<![\w$])(t|tf|tn)\(/g)) {
          const before = line.slice(0, m.index);
          if (/(function\s*|\.\s*)$/.test(before) && !/ctx\.\s*$/.test(before)) continue;  // a definition, or another object's method
          const where = `${file}, script line ${n + 1}`;
          let args;
          try { args = callArgs(lines.slice(n).join("\n"), line.slice(0, m.index).length + m[0].length - 1); } catch (e) { unreadable.push(where); continue; }
          const [idArg, ctxArg] = m[1] === "t" ? [0, 1] : m[1] === "tf" ? [0, 2] : [1, 3];
          const id = literal(args[idArg] || "");
          const context = args[ctxArg] === undefined ? "" : literal(args[ctxArg]);
          if (id === null || context === null) { unreadable.push(where + ": " + m[0] + args.join(", ") + ")"); continue; }
          ids.push({ key: (context ? context + CONTEXT_SEP : "") + id, where });
        }
      });
    }
  }
  return { ids, unreadable };
}

// A lookup of `key` finds a translation: under the context, else under the bare id.
export function translated(catalog, key) {
  if (typeof catalog[key] === "string") return true;
  const bare = key.includes(CONTEXT_SEP) ? key.slice(key.indexOf(CONTEXT_SEP) + 1) : null;
  return bare !== null && typeof catalog[bare] === "string";
}
