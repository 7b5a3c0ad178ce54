// The page's plain functions, run outside a browser: catalog lookup with contexts and plurals,
// the merge of arriving blocks, the block stream reader, the 503 retry rule, packed int16
// tables, the sampler's stretches of [0, 1), the story text of picks, and the block lists' form.
import { test } from "node:test";
import assert from "node:assert/strict";
import { koluLogic as L, PAGE_BLOCKS, readAsset } from "./page_source.mjs";
const CTX = "\u0004";

test("a message is looked up under its context first, then bare, then shown in English", () => {
  const catalogs = { ja: { "a": "A-bare", ["prov" + CTX + "a"]: "A-prov", ["stage" + CTX + "b"]: "B-stage", "n": 5 } };
  const cases = [
    ["ja", "a", "prov", "A-prov"],
    ["ja", "a", "stage", "A-bare"],   // another context falls back to the bare entry
    ["ja", "a", undefined, "A-bare"],
    ["ja", "b", undefined, "b"],      // only a context entry: the bare lookup shows English
    ["ja", "b", "stage", "B-stage"],
    ["ja", "n", undefined, "n"],      // a non-text entry is no translation
    ["en", "a", "prov", "a"],
    ["fr", "a", undefined, "a"],
  ];
  for (const [lang, id, context, want] of cases) assert.equal(L.lookup(catalogs, lang, id, context), want, `${lang} ${id} ${context}`);
});

test("placeholders are filled by position or name; plurals are keyed by the English plural", () => {
  assert.equal(L.format("{0} of {1}, {0} again, {x} and {9}", ["a", "b"]), "a of b, a again, {x} and {9}");
  assert.equal(L.format("{who} ran", { who: "forward" }), "forward ran");
  const catalogs = { ja: { "{0} calls": "{0} 回" } };
  assert.equal(L.plural(catalogs, "en", "{0} call", "{0} calls", 1), "1 call");
  assert.equal(L.plural(catalogs, "en", "{0} call", "{0} calls", 0), "0 calls");
  assert.equal(L.plural(catalogs, "ja", "{0} call", "{0} calls", 1), "1 回");
  assert.equal(L.plural({}, "ja", "{0} call", "{0} calls", 2), "2 calls");
});

test("an arriving block merges its data recursively, its checks and the shared blocks' call totals", () => {
  const data = { prompt: "p", config: { dim: 8, n_layers: 2 }, list: [1, 2, 3], verify: { a: true } };
  L.absorbBlock(data, { name: "logits", ok: true, data: { config: { n_layers: 6 }, list: [9], logits: [0.5] },
    verify: { b: false }, calls: { forward: [120, 1], softmax: [5, 1] } });
  L.absorbBlock(data, { name: "lens", ok: true, data: {}, verify: {}, calls: { forward: [80, 2] } });
  L.absorbBlock(data, { name: "ch3", ok: true, data: { ch3: { x: 1 } }, verify: { c: true }, calls: { ffn: [7, 3] } });
  L.absorbBlock(data, { name: "steps", ok: false, error: { part: "forward" }, calls: { forward: [1, 1] } });
  assert.deepEqual(data.config, { dim: 8, n_layers: 6 });
  assert.deepEqual(data.list, [9]);                // arrays replace, never merge
  assert.deepEqual(data.logits, [0.5]);
  assert.deepEqual(data.ch3, { x: 1 });
  assert.deepEqual(data.verify, { a: true, b: false, c: true });
  assert.deepEqual(data.calls, { forward: [200, 3], softmax: [5, 1] });  // not ch3's, not a failed block's
  assert.equal(data.error, undefined);
});

async function* chunks(...parts) { for (const p of parts) yield p; }
const t = (id) => id;

test("the block stream gives its progress lines and its block line, whatever the chunking", async () => {
  const lines = ['{"progress":{"done":0,"expected":2,"ms":0,"part":""}}', '{"progress":{"done":1,"expected":2,"ms":150,"part":"forward"}}',
    '{"block":{"name":"logits","ok":true,"data":{"s":"a\\nb"},"age_ms":3}}'];
  const text = lines.join("\n") + "\n";
  for (const cut of [[text], [text.slice(0, 7), text.slice(7, 70), text.slice(70)], [...text], [text.slice(0, -1)]]) {
    const seen = [];
    const block = await L.readBlockStream(chunks(...cut), "logits", (p) => seen.push(p.done), t);
    assert.deepEqual(seen, [0, 1]);
    assert.deepEqual(block.data, { s: "a\nb" });
  }
});

test("a block stream that ends without its block line is an error naming the block", async () => {
  await assert.rejects(L.readBlockStream(chunks('{"progress":{"done":1}}\n'), "lens", null, t), /the answer for lens ended early/);
  await assert.rejects(L.readBlockStream(chunks(""), "steps", null, t), /the answer for steps ended early/);
  await assert.rejects(L.readBlockStream(chunks('{"block":{"name"'), "steps", null, t), SyntaxError);
});

test("a 503 is sent again after its Retry-After (1 s when missing or not a number), at most 30 times", async () => {
  const run = async (answers, maxSends) => {
    const waits = [];
    let sends = 0;
    const last = await L.sendWithRetry(async () => answers[Math.min(sends++, answers.length - 1)], async (s) => { waits.push(s); }, maxSends);
    return { last, waits, sends };
  };
  let r = await run([{ status: 503, retryAfter: null }, { status: 503, retryAfter: "2" }, { status: 503, retryAfter: "soon" }, { status: 200 }]);
  assert.deepEqual([r.sends, r.last.status, r.waits], [4, 200, [1, 2, 1]]);
  r = await run([{ status: 409 }]);
  assert.deepEqual([r.sends, r.last.status, r.waits], [1, 409, []]);
  r = await run([{ status: 503, retryAfter: "1" }]);
  assert.deepEqual([r.sends, r.last.status, r.waits.length], [30, 503, 29]);   // the last answer stands
  for (const [header, want] of [[undefined, 1], ["", 1], [" ", 1], ["0", 0], ["3", 3], ["-1", 1], ["1e400", 1]]) {
    assert.equal(L.retryDelaySeconds(header), want, `Retry-After ${JSON.stringify(header)}`);
  }
});

// Little-endian int16 bytes as base64.
const pack = (ints) => Buffer.from(new Int16Array(ints).buffer).toString("base64");

test("a packed table decodes to rows of int16 times the row's scale, once per table", () => {
  const table = { b64: pack([32767, -32767, 0, 1, -2, 3]), scale: [0.5, 2], shape: [2, 3] };
  const d = L.decodePacked(table);
  assert.deepEqual([d.rows, d.cols], [2, 3]);
  assert.deepEqual([...d.row(0)], [16383.5, -16383.5, 0]);
  assert.deepEqual([...d.row(1)], [2, -4, 6]);
  assert.ok(d.values instanceof Float32Array);
  assert.equal(L.decodePacked(table), d);
  const tiny = L.decodePacked({ b64: pack([32767]), scale: [3.051851e-5], shape: [1, 1] });
  assert.equal(tiny.values[0], Math.fround(32767 * 3.051851e-5));
  assert.equal(L.decodePacked({ b64: "", scale: [], shape: [0, 0] }).values.length, 0);
  assert.equal(L.decodePacked({ b64: "", scale: [1, 1], shape: [2, 0] }).row(1).length, 0);
});

test("a packed table whose bytes or scales do not fit its shape is refused", () => {
  for (const bad of [{ b64: pack([1, 2, 3]), scale: [1, 1], shape: [2, 2] }, { b64: pack([1, 2]), scale: [1], shape: [2, 1] },
    { b64: pack([1]), scale: [1], shape: [1] }, { b64: pack([1]), scale: [1], shape: [1, -1] }]) {
    assert.throws(() => L.decodePacked(bad), /packed table/, JSON.stringify(bad));
  }
});

test("ranking puts equal values by the lower id and never ranks what is not a number", () => {
  assert.deepEqual(L.rank([0.1, 0.5, 0.5, NaN, 0.9, -Infinity], 4), [4, 1, 2, 0]);
  assert.deepEqual(L.rank([1, 2], 10), [1, 0]);
  assert.deepEqual(L.rank([], 3), []);
});

test("top-k stretches of [0, 1) follow rank order and u lands in the stretch it falls in", () => {
  const equal = L.topKSegments([0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1], 5);
  assert.deepEqual(equal.map((s) => s.id), [0, 1, 2, 3, 4]);
  assert.ok(equal.every((s) => Math.abs(s.p - 0.2) < 1e-12));
  assert.equal(equal[4].end, 1);
  for (const [u, at] of [[0, 0], [0.19999, 0], [0.3, 1], [0.999999, 4], [1, 4]]) assert.equal(L.segmentAt(equal, u), at, `u ${u}`);
  const skewed = L.topKSegments([0.05, 0.6, 0.3, 0.05], 2);
  assert.deepEqual(skewed.map((s) => [s.id, +s.p.toFixed(6), +s.start.toFixed(6)]), [[1, 0.666667, 0], [2, 0.333333, 0.666667]]);
  assert.deepEqual(L.topKSegments([0, 0, 0], 2), []);
  assert.equal(L.segmentAt([], 0.5), -1);
});

test("the story text drops a space only right after BOS and reads byte pieces as UTF-8", () => {
  const pieces = { 5: " Once", 6: " upon", 7: "<0x0A>", 8: "<0xE2>", 9: "<0x9C>", 10: "<0x93>", 11: "<0xFF>", 12: "é" };
  const cases = [
    [1, [5, 6], "Once upon"],
    [4, [5, 6], " Once upon"],
    [1, [7, 5], "\n Once"],
    [5, [8, 9, 10], "\u2713"],    // three byte pieces make one character
    [5, [11, 12], "\ufffdé"],     // an invalid byte is replaced
    [5, [999], ""],               // past the vocabulary: nothing
  ];
  for (const [prev, ids, want] of cases) assert.equal(L.storyText(prev, ids, pieces), want, JSON.stringify(ids));
});

test("the address's prompt replaces the data's unless blank, cut to 400 characters; pieces and failures read plainly", () => {
  assert.equal(L.promptFromQuery("?prompt=Once%20upon", "default"), "Once upon");
  assert.equal(L.promptFromQuery("?prompt=%20%20", "default"), "default");
  assert.equal(L.promptFromQuery("?x=1", "default"), "default");
  assert.equal(L.promptFromQuery("?prompt=" + "a".repeat(500), "d").length, 400);
  assert.equal(L.apiBase("/abc/"), "/abc/api/");
  assert.equal(L.apiBase("/abc"), "/abc/api/");
  assert.equal(L.showPiece(" the"), "\u2423the");
  assert.equal(L.showPiece("<0x0A>"), "<0x0A>");
  assert.equal(L.failureLine({ part: "forward", status: "exit status 1\nmore" }), "forward \u2014 exit status 1");
  assert.equal(L.failureLine({ part: "softmax", status: "" }), "softmax \u2014 failed");
});

test("the block lists are one JSON object literal, and a chained block follows one its chapter asks for", () => {
  const text = readAsset("js/blocks.js");
  const open = "export const PAGE_BLOCKS = ";
  const start = text.indexOf(open);
  assert.ok(start >= 0, "blocks.js declares PAGE_BLOCKS");
  const literal = text.slice(start + open.length, text.lastIndexOf("};") + 1);
  assert.deepEqual(JSON.parse(literal), PAGE_BLOCKS);
  assert.deepEqual(Object.keys(PAGE_BLOCKS.asks), ["ch1", "ch2", "ch3", "ch4", "ch5"]);
  for (const [chapter, chained] of Object.entries(PAGE_BLOCKS.then)) {
    for (const after of Object.keys(chained)) assert.ok(PAGE_BLOCKS.asks[chapter].includes(after), `${chapter}: ${after}`);
  }
});

test("the chapters' small helpers: data values as numbers, clipped labels, the largest magnitude", () => {
  assert.deepEqual([null, undefined, "2.5", 0, "x"].map(L.num), [NaN, NaN, 2.5, 0, NaN]);
  assert.equal(L.clip("abcdefgh", 8), "abcdefgh");
  assert.equal(L.clip("abcdefghi", 8), "abcdefg\u2026");
  assert.equal(L.clip("", 1), "");
  const cases = [
    // values, floor, largest
    [[1, -3, 2], 0, 3],
    [[null, "x", NaN, -0.5], 0, 0.5],         // what is not a number counts for nothing
    [[], 1e-9, 1e-9],
    [[1e-12, -1e-12], 1e-9, 1e-9],
    [new Float32Array([0.25, -4]), 0, 4],
    [[-Infinity, 1], 0, Infinity],
  ];
  for (const [values, floor, want] of cases) assert.equal(L.maxAbs(values, floor), want, `${[...values]} ${floor}`);
});

test("axis ticks are round, cover the values with room to spare and never print as 0.30000000000000004", () => {
  const cases = [
    // lo, hi, count, range, ticks
    [-1.296, 0, 4, [-1.5, 0], [-1.5, -1, -0.5, 0]],           // a flat line at -1.25 sits inside, not on the edge
    [0, 3.65, 4, [0, 4], [0, 1, 2, 3, 4]],
    [-7.3, 6.2, 6, [-8, 7], [-8, -6, -4, -2, 0, 2, 4, 6]],
    [0.1, 0.3, 4, [0.1, 0.3], [0.1, 0.15, 0.2, 0.25, 0.3]],
    [5, 5, 4, [4.5, 5.5], [4.6, 4.8, 5, 5.2, 5.4]],            // a flat range is widened round its value
    [0, 0, 4, [-1, 1], [-1, -0.5, 0, 0.5, 1]],
    [NaN, 1, 4, [0, 1], [0, 0.2, 0.4, 0.6, 0.8, 1]],
  ];
  for (const [lo, hi, count, range, ticks] of cases) {
    const got = L.niceTicks(lo, hi, count);
    assert.deepEqual([[got.lo, got.hi], got.ticks], [range, ticks], `${lo} ${hi}`);
  }
  assert.equal(L.niceTicks(0, 0.3, 3).digits, 1);
});

test("labels are placed clear of each other and of what they must not cover, the least covering spot otherwise", () => {
  const at = [[0, 0], [0, 10], [20, 0]];
  const box = (x, y) => ({ x, y, w: 10, h: 5, at });
  // The second label moves below the first; the third, after the point at (0, 10) and the first
  // two, goes right; an optional one with no free spot is left out.
  assert.deepEqual(L.placeLabels([box(0, 0), box(0, 0), box(0, 0), { ...box(0, 0), optional: true }], [{ x: 0, y: 20, w: 5, h: 5 }]),
    [[0, 0], [0, 10], [20, 0], null]);
  // Nowhere free: the spot covering least.
  assert.deepEqual(L.placeLabels([box(0, 0)], [{ x: 0, y: 0, w: 10, h: 5 }, { x: 0, y: 10, w: 10, h: 5 }, { x: 25, y: 0, w: 10, h: 1 }]), [[20, 0]]);
  // A weighty obstacle (the frame's outside) costs more than a light one of the same size.
  assert.deepEqual(L.placeLabels([box(0, 0)], [{ x: 0, y: 0, w: 10, h: 5, weight: 50 }, { x: 0, y: 10, w: 10, h: 5 }, { x: 20, y: 0, w: 10, h: 5, weight: 50 }]), [[0, 10]]);
});

test("a block's time left follows the pace of its calls, once there is a pace to follow", () => {
  const cases = [
    // done, expected, ms, seconds left
    [100, 1160, 5000, 53],
    [1160, 1160, 60000, null],  // nothing left
    [0, 1160, 5000, null],      // no call done
    [10, 100, 1500, null],      // too early
    [5, 0, 5000, null],         // nothing expected yet
  ];
  for (const [done, expected, ms, want] of cases) assert.equal(L.secondsLeft(done, expected, ms), want, `${done}/${expected} ${ms}`);
});
