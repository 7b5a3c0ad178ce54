// The page's logic that draws nothing, run in node straight from the embedded script
// (src/viz/assets/js/logic.js): catalog lookup with context, the 503 retry rule, the NDJSON block
// reader, the merge of arriving blocks, the prompt from the address.
//   node --test tests/browser/logic.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { koluLogic as L } from "../../src/viz/assets/js/logic.js";

const same = (id) => id;

test("a catalog entry with a context is used only where that context is asked for", () => {
  const catalogs = { ja: { "prov\u0004row": "行（出所）", row: "行" } };
  assert.equal(L.lookup(catalogs, "ja", "row", "prov"), "行（出所）");
  assert.equal(L.lookup(catalogs, "ja", "row"), "行");
  assert.equal(L.lookup(catalogs, "ja", "row", "band"), "行");
  assert.equal(L.lookup(catalogs, "ja", "column", "prov"), "column");
  assert.equal(L.lookup(catalogs, "en", "row", "prov"), "row");
  assert.equal(L.format("{0} of {1}, {name}", ["a", "b"]), "a of b, {name}");
});

test("a 503 is sent again after its Retry-After, one second when it has none, 30 sends at most", async () => {
  const waits = [];
  const sleep = async (s) => { waits.push(s); };
  const answers = [{ status: 503, retryAfter: "2" }, { status: 503, retryAfter: null }, { status: 503, retryAfter: "x" },
    { status: 200, retryAfter: null }];
  let sends = 0;
  const ok = await L.sendWithRetry(async () => answers[sends++], sleep);
  assert.equal(ok.status, 200);
  assert.deepEqual(waits, [2, 1, 1]);

  sends = 0;
  waits.length = 0;
  const last = await L.sendWithRetry(async () => ({ status: 503, n: ++sends }), sleep);
  assert.equal(sends, 30);
  assert.equal(last.n, 30);
  assert.equal(waits.length, 29);

  sends = 0;
  const conflict = await L.sendWithRetry(async () => ({ status: 409, n: ++sends }), sleep);
  assert.equal(conflict.n, 1);
});

async function* chunks(...parts) { for (const p of parts) yield p; }

test("the block reader follows progress lines, however the stream is cut, and takes the block line", async () => {
  const seen = [];
  const block = await L.readBlockStream(
    chunks('{"progress":{"done":0,"expected":2,"ms":1,"part":""}}\n{"prog', 'ress":{"done":1,"expected":2,"ms":5,"part":"forward"}}\n',
      '{"block":{"name":"logits","ok":true,"data":{"x":1},"age_ms":3}}'),
    "logits", (p) => seen.push(p.done), same);
  assert.deepEqual(seen, [0, 1]);
  assert.equal(block.age_ms, 3);
  await assert.rejects(
    L.readBlockStream(chunks('{"progress":{"done":0,"expected":2,"ms":1,"part":""}}\n'), "steps", null, same),
    { message: "the answer for steps ended early" });
});

test("an arriving block merges into the data key by key, its checks and, for shared blocks, its call totals", () => {
  const data = { prompt: "p", a: { keep: 1, deep: { x: 1 } }, list: [1, 2], calls: { forward: [10, 1] } };
  L.absorbBlock(data, { name: "logits", ok: true, data: { a: { deep: { y: 2 } }, list: [3] },
    verify: { one: true }, calls: { forward: [5, 1], softmax: [2, 1] } });
  assert.deepEqual(data.a, { keep: 1, deep: { x: 1, y: 2 } });
  assert.deepEqual(data.list, [3]);
  assert.deepEqual(data.verify, { one: true });
  assert.deepEqual(data.calls, { forward: [15, 2], softmax: [2, 1] });
  L.absorbBlock(data, { name: "ch3", ok: true, data: {}, verify: { two: false }, calls: { ffn: [9, 9] } });
  assert.deepEqual(data.verify, { one: true, two: false });
  assert.equal(data.calls.ffn, undefined);
  L.absorbBlock(data, { name: "lens", ok: false, error: { part: "forward" } });
  assert.equal(data.error, undefined);
});

test("the prompt comes from the address unless blank; the API lies below the page's own path", () => {
  assert.equal(L.promptFromQuery("?prompt=Once%20upon", "default"), "Once upon");
  assert.equal(L.promptFromQuery("?prompt=%20%20", "default"), "default");
  assert.equal(L.promptFromQuery("", "default"), "default");
  assert.equal(L.apiBase("/0123/"), "/0123/api/");
  assert.equal(L.apiBase("/0123"), "/0123/api/");
  assert.equal(L.showPiece(" tree"), "\u2423tree");
  assert.equal(L.showPiece("<0x0A>"), "<0x0A>");
  assert.equal(L.failureLine({ part: "forward", status: "exit status: 1\nmore" }), "forward \u2014 exit status: 1");
  assert.equal(L.failureLine({ part: "app", status: "" }), "app \u2014 failed");
});
