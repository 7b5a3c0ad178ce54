// The page's plain functions: everything it computes without drawing (message lookup, the 503
// retry rule, the block stream reader, the merge of arriving blocks, packed tables, rankings, the
// 3-D turn, check verdicts). Nothing here touches the document, so node's tests import it as is.
import { PAGE_BLOCKS } from "./blocks.js";
export const koluLogic = (() => {
  const CONTEXT_SEP = "\u0004";

  // A message in `lang`: under context + U+0004 + id when a context is given, then the bare id,
  // else the English id itself.
  function lookup(catalogs, lang, id, context) {
    const cat = catalogs && catalogs[lang];
    if (cat) {
      if (context) {
        const withContext = cat[context + CONTEXT_SEP + id];
        if (typeof withContext === "string") return withContext;
      }
      const bare = cat[id];
      if (typeof bare === "string") return bare;
    }
    return id;
  }

  // Fills "{0}", "{1}" (or "{name}") from the arguments.
  function format(text, args) {
    return String(text).replace(/\{(\w+)\}/g, (whole, key) =>
      args && Object.prototype.hasOwnProperty.call(args, key) ? String(args[key]) : whole);
  }

  // A count with its noun: a translation is keyed by the English plural form; English (and a
  // language without that entry) picks the singular for exactly 1.
  function plural(catalogs, lang, one, many, n, context) {
    const translated = lookup(catalogs, lang, many, context);
    const text = translated !== many ? translated : n === 1 ? one : many;
    return format(text, [n]);
  }

  // Seconds to wait after a 503: its Retry-After when that is a number, else 1.
  function retryDelaySeconds(retryAfter) {
    if (retryAfter === null || retryAfter === undefined || String(retryAfter).trim() === "") return 1;
    const n = Number(retryAfter);
    return Number.isFinite(n) && n >= 0 ? n : 1;
  }

  // Sends until the answer is not 503, at most `maxSends` times; the last answer stands.
  // send() gives {status, retryAfter, ...}; sleep(seconds) gives a promise.
  async function sendWithRetry(send, sleep, maxSends = 30) {
    let answer = null;
    for (let i = 0; i < maxSends; i++) {
      answer = await send();
      if (answer.status !== 503 || i + 1 === maxSends) return answer;
      await sleep(retryDelaySeconds(answer.retryAfter));
    }
    return answer;
  }

  // Splits a byte stream of newline-delimited JSON into parsed lines; push() gives the complete
  // lines so far, end() the last unterminated one, if any.
  function ndjsonSplitter() {
    let pending = "";
    const parse = (line) => (line.trim() === "" ? [] : [JSON.parse(line)]);
    return {
      push(text) {
        pending += text;
        const out = [];
        let nl;
        while ((nl = pending.indexOf("\n")) >= 0) {
          out.push(...parse(pending.slice(0, nl)));
          pending = pending.slice(nl + 1);
        }
        return out;
      },
      end() {
        const rest = pending;
        pending = "";
        return parse(rest);
      },
    };
  }

  // Reads one block answer: progress lines go to onProgress, the "block" line is the result; an
  // answer that ends without one is an error naming the block.
  async function readBlockStream(chunks, name, onProgress, t) {
    const split = ndjsonSplitter();
    let block = null;
    const take = (lines) => {
      for (const line of lines) {
        if (line && line.progress && onProgress) onProgress(line.progress);
        if (line && line.block) block = line.block;
      }
    };
    for await (const chunk of chunks) take(split.push(chunk));
    take(split.end());
    if (!block) throw new Error(format(t("the answer for {0} ended early"), [name]));
    return block;
  }

  const isPlainObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

  // Merges `src` into `target` key by key: objects merge recursively, everything else replaces.
  function mergeInto(target, src) {
    for (const [key, value] of Object.entries(src || {})) {
      if (isPlainObject(value) && isPlainObject(target[key])) mergeInto(target[key], value);
      else target[key] = value;
    }
    return target;
  }

  // What an arrived block adds to the page data: its data, its checks, and for the shared blocks
  // its per-part call totals ([ms, calls] summed per part).
  const CALL_TOTAL_BLOCKS = PAGE_BLOCKS.call_totals;
  function absorbBlock(data, envelope) {
    if (!envelope || envelope.ok !== true) return data;
    if (isPlainObject(envelope.data)) mergeInto(data, envelope.data);
    if (isPlainObject(envelope.verify)) {
      if (!isPlainObject(data.verify)) data.verify = {};
      Object.assign(data.verify, envelope.verify);
    }
    if (CALL_TOTAL_BLOCKS.includes(envelope.name) && isPlainObject(envelope.calls)) {
      if (!isPlainObject(data.calls)) data.calls = {};
      addCalls(data.calls, envelope.calls);
    }
    return data;
  }
  // Adds per-part [ms, calls] totals into `into`.
  function addCalls(into, calls) {
    for (const [part, total] of Object.entries(calls || {})) {
      const [ms, n] = Array.isArray(total) ? total : [0, 0];
      const had = into[part] || [0, 0];
      into[part] = [had[0] + (Number(ms) || 0), had[1] + (Number(n) || 0)];
    }
    return into;
  }

  // The prompt the page draws: "?prompt=" when not blank, else the data's own; at most 400
  // characters, as the prompt field takes.
  function promptFromQuery(search, fallback) {
    const given = new URLSearchParams(search || "").get("prompt");
    return given !== null && given.trim() !== "" ? given.slice(0, 400) : fallback;
  }

  // The API's base: the page's own path with one trailing "/", then "api/".
  function apiBase(pathname) {
    return (pathname.endsWith("/") ? pathname : pathname + "/") + "api/";
  }

  // A token piece as shown: a leading space as "␣"; byte pieces stay as their <0xNN> text.
  function showPiece(piece) {
    const text = String(piece === undefined || piece === null ? "" : piece);
    return text.startsWith(" ") ? "\u2423" + text.slice(1) : text;
  }

  // "{part} — {first status line}" of a call error ("failed" when the status is empty).
  function failureLine(error) {
    if (!error || typeof error !== "object") return String(error || "failed");
    const first = String(error.status || "").split("\n")[0].replace(/\r$/, "");
    return (error.part || "app") + " \u2014 " + (first || "failed");
  }

  // The ids of the k largest values, largest first, equal values by the lower id; values that
  // are not finite numbers are never ranked.
  function rank(values, k) {
    const ids = [];
    for (let i = 0; i < values.length; i++) if (Number.isFinite(values[i])) ids.push(i);
    ids.sort((a, b) => values[b] - values[a] || a - b);
    return ids.slice(0, Math.max(0, k));
  }

  // Cuts [0, 1) into the top-k probabilities in rank order, renormalised to sum to 1, as a
  // sampler with top_k does: [{id, p, start, end}]. Empty when nothing has weight.
  function topKSegments(probs, k) {
    const ids = rank(probs, k).filter((id) => probs[id] > 0);
    const total = ids.reduce((s, id) => s + probs[id], 0);
    if (!(total > 0)) return [];
    let start = 0;
    return ids.map((id, i) => {
      const p = probs[id] / total;
      const end = i + 1 === ids.length ? 1 : start + p;
      const seg = { id, p, start, end };
      start = end;
      return seg;
    });
  }
  // The index of the segment u falls in (the last one for u at or past the end); -1 for none.
  function segmentAt(segments, u) {
    if (!segments.length) return -1;
    for (let i = 0; i < segments.length; i++) if (u < segments[i].end) return i;
    return segments.length - 1;
  }

  // The text a run of picks adds after the token `prev`: a leading space is dropped right after
  // BOS (id 1), a piece "<0xNN>" is that byte, and the bytes are read as UTF-8 with invalid
  // sequences replaced.
  function storyText(prev, ids, pieces) {
    const bytes = [];
    const encoder = new TextEncoder();
    for (const id of ids) {
      let piece = typeof pieces[id] === "string" ? pieces[id] : "";
      if (prev === 1 && piece.startsWith(" ")) piece = piece.slice(1);
      const byte = /^<0x([0-9A-Fa-f]{2})>$/.exec(piece);
      if (byte) bytes.push(parseInt(byte[1], 16));
      else for (const b of encoder.encode(piece)) bytes.push(b);
      prev = id;
    }
    return new TextDecoder("utf-8").decode(new Uint8Array(bytes));
  }

  // A packed table {b64, scale, shape: [R, N]}: R x N little-endian int16 values, row r scaled
  // by scale[r]. Decoded once per table object into a Float32Array.
  const packedCache = new WeakMap();
  function decodePacked(table) {
    if (packedCache.has(table)) return packedCache.get(table);
    const shape = Array.isArray(table && table.shape) ? table.shape : [];
    const rows = shape[0];
    const cols = shape[1];
    if (!Number.isInteger(rows) || !Number.isInteger(cols) || rows < 0 || cols < 0) throw new Error("a packed table without a shape");
    const scale = Array.isArray(table.scale) ? table.scale : [];
    if (scale.length !== rows) throw new Error("a packed table with " + scale.length + " scales for " + rows + " rows");
    const bin = atob(String(table.b64 || ""));
    if (bin.length !== rows * cols * 2) throw new Error("a packed table of " + bin.length + " bytes for " + rows + " x " + cols);
    const values = new Float32Array(rows * cols);
    for (let r = 0; r < rows; r++) {
      const s = Number(scale[r]);
      for (let c = 0; c < cols; c++) {
        const i = (r * cols + c) * 2;
        let v = bin.charCodeAt(i) | (bin.charCodeAt(i + 1) << 8);
        if (v >= 0x8000) v -= 0x10000;
        values[r * cols + c] = v * s;
      }
    }
    const decoded = { rows, cols, values, row: (r) => values.subarray(r * cols, (r + 1) * cols) };
    packedCache.set(table, decoded);
    return decoded;
  }

  // A point of a 3-D view turned for the screen: yaw about the vertical axis, then pitch about
  // the horizontal one. Gives [x, y, depth], y up; lengths are kept.
  function turn3d(p, yaw, pitch) {
    const [x, y, z] = p;
    const cy = Math.cos(yaw), sy = Math.sin(yaw), cp = Math.cos(pitch), sp = Math.sin(pitch);
    const x1 = x * cy + z * sy;
    const z1 = -x * sy + z * cy;
    return [x1, y * cp - z1 * sp, y * sp + z1 * cp];
  }

  // A value from the data as a number: null and undefined are NaN (Number would make them 0).
  const num = (x) => (x === null || x === undefined ? NaN : Number(x));
  // A text cut to n characters, the last of them an ellipsis.
  const clip = (s, n) => (s.length > n ? s.slice(0, n - 1) + "\u2026" : s);
  // The largest magnitude among the values, at least `floor`; what is not a number counts for nothing.
  function maxAbs(values, floor = 0) {
    let m = floor;
    for (const v of values) {
      const a = Math.abs(num(v));
      if (a > m) m = a;
    }
    return m;
  }

  // The verdict on a check of the form |got - want| <= abs + rel * |want| when only its worst
  // difference is known and |want| is at most `magnitude`: "pass" within the absolute part,
  // "fail" beyond the largest bound any want could give, "near" in between (the bound then
  // depends on a want the page does not have). A worst that is not a number (a length mismatch,
  // written as null) fails.
  function judgeCheck(worst, abs, rel, magnitude) {
    if (worst === null || worst === undefined || !Number.isFinite(Number(worst))) return "fail";
    const w = Number(worst);
    if (w <= abs) return "pass";
    const m = Number.isFinite(magnitude) ? Math.abs(magnitude) : Infinity;
    return w > abs + rel * m ? "fail" : "near";
  }

  // Round ticks for an axis over [lo, hi]: a step of 1, 2 or 5 times a power of ten nearest to
  // `count` intervals; the range widened to whole half steps, the ticks the multiples of the step
  // within it, and the decimals that show the step. An empty or flat range is widened around its
  // value.
  function niceTicks(lo, hi, count = 5) {
    if (!Number.isFinite(lo) || !Number.isFinite(hi)) [lo, hi] = [0, 1];
    if (hi < lo) [lo, hi] = [hi, lo];
    if (hi - lo < 1e-12 * Math.max(1, Math.abs(lo))) {
      const pad = Math.abs(lo) > 0 ? Math.abs(lo) * 0.1 : 1;
      [lo, hi] = [lo - pad, hi + pad];
    }
    const raw = (hi - lo) / Math.max(1, count);
    const power = Math.pow(10, Math.floor(Math.log10(raw)));
    let step = power;
    for (const f of [2, 5, 10]) if (Math.abs(Math.log((f * power) / raw)) < Math.abs(Math.log(step / raw))) step = f * power;
    const digits = Math.max(0, -Math.floor(Math.log10(step) + 1e-9));
    const round = (v) => Number(v.toFixed(digits + 1)) || 0;
    const half = step / 2;
    const from = round(Math.floor(lo / half + 1e-9) * half);
    const to = round(Math.ceil(hi / half - 1e-9) * half);
    const ticks = [];
    for (let i = Math.ceil(from / step - 1e-9); i <= Math.floor(to / step + 1e-9); i++) ticks.push(round(i * step));
    return { lo: from, hi: to, step, digits, ticks };
  }

  // Where labels go so that none covers another: each label {x, y, w, h, at: [[dx, dy], ...]}
  // (its point, its size, the offsets of its top left corner to try, best first), in order of
  // importance, avoiding `obstacles` ({x, y, w, h, weight}: an area covered counts `weight` times,
  // 1 by default) and the labels placed before it. A label takes the first offset that touches
  // nothing, else the one that covers least; an `optional` label that cannot be placed clear is
  // left out (null).
  function placeLabels(labels, obstacles = []) {
    const taken = [...obstacles];
    const overlap = (a, b) => Math.max(0, Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x)) *
      Math.max(0, Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y));
    return labels.map((label) => {
      let best = null;
      for (const [dx, dy] of label.at) {
        const box = { x: label.x + dx, y: label.y + dy, w: label.w, h: label.h };
        const cover = taken.reduce((sum, other) => sum + overlap(box, other) * (other.weight || 1), 0);
        if (!best || cover < best.cover) best = { box, cover };
        if (cover === 0) break;
      }
      if (!best || (best.cover > 0 && label.optional)) return null;
      taken.push(best.box);
      return [best.box.x, best.box.y];
    });
  }

  // Seconds a block still needs at the pace of its calls so far, or null while too early to say
  // (fewer than 2 s or no call done) or when nothing is left.
  function secondsLeft(done, expected, ms) {
    if (!(done > 0) || !(expected > done) || !(ms >= 2000)) return null;
    return ((ms / done) * (expected - done)) / 1000;
  }

  return {
    lookup, format, plural, retryDelaySeconds, sendWithRetry, ndjsonSplitter, readBlockStream, mergeInto,
    absorbBlock, addCalls, promptFromQuery, apiBase, showPiece, failureLine, rank, topKSegments, segmentAt,
    storyText, decodePacked, turn3d, judgeCheck, num, clip, maxAbs, niceTicks, placeLabels, secondsLeft,
  };
})();
