// The plain functions behind chapters 2 to 4, outside a browser: the 3-D view's turn and the
// reading of a check from its worst difference alone.
import { test } from "node:test";
import assert from "node:assert/strict";
import { koluLogic as L } from "./page_source.mjs";
const close = (a, b) => a.every((v, i) => Math.abs(v - b[i]) < 1e-12);

test("turning a point keeps its length and turns each axis where the view says", () => {
  const q = Math.PI / 2;
  const cases = [
    // point, yaw, pitch, [screen x, screen y (up), depth]
    [[1, 2, 3], 0, 0, [1, 2, 3]],
    [[1, 0, 0], q, 0, [0, 0, -1]],   // yaw a quarter turn: x goes into the screen
    [[0, 0, 1], q, 0, [1, 0, 0]],    // ... and the depth axis comes to the right
    [[0, 1, 0], q, 0, [0, 1, 0]],    // up stays up under yaw
    [[0, 1, 0], 0, q, [0, 0, 1]],    // pitch a quarter turn tips up into depth
    [[0, 0, 1], 0, q, [0, -1, 0]],
    [[1, 0, 0], 0, q, [1, 0, 0]],    // the pitch axis itself stays
  ];
  for (const [p, yaw, pitch, want] of cases) assert.ok(close(L.turn3d(p, yaw, pitch), want), `${p} at ${yaw}, ${pitch}: ${L.turn3d(p, yaw, pitch)}`);
  for (const [yaw, pitch] of [[0.3, -1.2], [2.5, 0.7], [-4, 1.5]]) {
    const p = [0.3, -1.7, 2.2];
    assert.ok(Math.abs(Math.hypot(...L.turn3d(p, yaw, pitch)) - Math.hypot(...p)) < 1e-12);
  }
});

test("a check read from its worst difference: pass within abs, fail past the largest bound, near between", () => {
  const cases = [
    // worst, abs, rel, largest |want|, verdict
    [0, 1e-4, 6e-4, 10, "pass"],
    [1e-4, 1e-4, 6e-4, 10, "pass"],        // the bound itself passes
    [5e-3, 1e-4, 6e-4, 10, "near"],        // within 1e-4 + 6e-4 * 10 for a large enough want
    [6.05e-3, 1e-4, 6e-4, 10, "near"],
    [6.2e-3, 1e-4, 6e-4, 10, "fail"],      // past any want's bound
    [2e-4, 1e-4, 0, 0, "fail"],            // a fixed bound has no middle ground
    [null, 1e-4, 6e-4, 10, "fail"],        // a length mismatch is written as null
    [NaN, 1e-4, 6e-4, 10, "fail"],
    [3, 1e-4, 6e-4, NaN, "near"],          // nothing known of want: never a certain failure
  ];
  for (const [worst, abs, rel, mag, want] of cases) assert.equal(L.judgeCheck(worst, abs, rel, mag), want, `${worst} ${abs} ${rel} ${mag}`);
});
