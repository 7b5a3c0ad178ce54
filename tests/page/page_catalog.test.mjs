// The Japanese catalogs against the page: every message the page looks up has a translation, each
// translation keeps its message's placeholders, and no message id is given two translations in
// two files (assembly would keep the first and silently drop the other).
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadCatalogs, messageIds, translated } from "./page_source.mjs";

const placeholders = (text) => [...String(text).matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort().join(",");

test("every message id the page uses is written out where it is looked up", () => {
  const { ids, unreadable } = messageIds();
  assert.deepEqual(unreadable, [], "lookups whose id or context is not a literal (no catalog check can see them)");
  assert.ok(ids.length > 150, `only ${ids.length} message ids found: the extractor has lost track of the page`);
  // Markup, attributes, contexts and plurals are all found.
  const keys = new Set(ids.map((x) => x.key));
  for (const key of ["Kolu Visualizer", "Embedding & Linear", "Run again", "stage\u0004after layer {0}", "{0} calls", "the answer for {0} ended early"]) {
    assert.ok(keys.has(key), `the extractor misses ${JSON.stringify(key)}`);
  }
});

test("the Japanese catalog translates every message the page uses", () => {
  const { merged } = loadCatalogs("ja");
  const missing = new Map();
  for (const { key, where } of messageIds().ids) if (!translated(merged, key)) missing.set(key, where);
  assert.deepEqual([...missing].map(([k, w]) => `${w}: ${JSON.stringify(k)}`), []);
});

test("each translation keeps the placeholders of its English text", () => {
  const { files } = loadCatalogs("ja");
  const wrong = [];
  for (const { name, entries } of files) {
    for (const [key, value] of Object.entries(entries)) {
      assert.equal(typeof value, "string", `${name}.json: ${JSON.stringify(key)} is not a text`);
      const english = key.includes("\u0004") ? key.slice(key.indexOf("\u0004") + 1) : key;
      if (placeholders(english) !== placeholders(value)) wrong.push(`${name}.json: ${JSON.stringify(key)} -> ${JSON.stringify(value)}`);
    }
  }
  assert.deepEqual(wrong, []);
});

test("no message id has two different translations in two catalog files", () => {
  const { files } = loadCatalogs("ja");
  const first = new Map();
  const clashes = [];
  for (const { name, entries } of files) {
    for (const [key, value] of Object.entries(entries)) {
      const had = first.get(key);
      if (had && had.value !== value) clashes.push(`${JSON.stringify(key)}: ${had.name}.json and ${name}.json`);
      if (!had) first.set(key, { name, value });
    }
  }
  assert.deepEqual(clashes, []);
});
