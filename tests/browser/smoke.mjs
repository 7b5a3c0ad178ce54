// Browser smoke test of the visualizer: a real `viz` on the example course with the fast test
// participant (and the Python participant's sources for the marks), driven by Debian's chromium.
// Fails on any console error, page error or Content-Security-Policy violation, on fonts that do
// not load, on a missing tab, on a prompt from the address not taken, or on a stale page (after an
// edit of a marked region) that is not told to reload; saves screenshots under OUT_DIR.
//
//   node smoke.mjs TOOL FAST_PART EXAMPLE_COURSE PARTICIPANT_KOLU OUT_DIR
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { LADDER, reloaded, run, session } from "./harness.mjs";

const [tool, fastPart, exampleCourse, participantKolu, outDir] = process.argv.slice(2);
if (!outDir) {
  console.error("usage: node smoke.mjs TOOL FAST_PART EXAMPLE_COURSE PARTICIPANT_KOLU OUT_DIR");
  process.exit(2);
}

// A course of our own under the build tree: the example course's model and golden files, the
// Python participant's sources (so the page shows marked regions), every part run by fast_part.
await run("browser smoke test", async (state) => {
  const problems = state.problems;
  // The build passes until the file kolu/broken appears.
  const manifest = Object.fromEntries(LADDER.map((p) => [p, [fastPart, p]]));
  manifest.build = ["sh", "-c", "if [ -f broken ]; then echo 'model.c:3: error: expected ;'; exit 1; fi"];
  // The browser's own note of the 409 after the edit below is expected.
  const { course, viz, b, page } = await session(state, outDir, { tool, exampleCourse, participantKolu, fastPart, manifest }, { allowed: [409] });
  const address = viz.address;
  const fonts = [];
  page.on("response", (r) => { if (r.url().includes("/fonts/")) fonts.push(r.status() + " " + r.url()); });

  await page.goto(address, { waitUntil: "load" });
  await page.waitForSelector("#ch1-views .chip", { timeout: 60000 });
  await page.waitForSelector("#ch1-views .bars", { timeout: 60000 });
  await page.evaluate(() => document.fonts.ready);

  const tabs = await page.$$eval("a.tab", (as) => as.map((a) => a.dataset.ch + ":" + a.textContent.trim()));
  if (tabs.length !== 5) problems.push("tabs: " + JSON.stringify(tabs));
  const loaded = await page.evaluate(() => [
    document.fonts.check("500 16px 'IBM Plex Sans Condensed'"),
    document.fonts.check("400 16px 'IBM Plex Mono'"),
    [...document.fonts].filter((f) => f.status === "loaded").length,
  ]);
  if (!loaded[0] || !loaded[1] || loaded[2] < 2) problems.push("fonts not loaded: " + JSON.stringify(loaded) + " " + fonts.join(", "));
  if (fonts.some((f) => !f.startsWith("200 "))) problems.push("font answers: " + fonts.join(", "));
  await page.screenshot({ path: join(outDir, "viz-smoke-ch1-en.png"), fullPage: false });

  // Japanese, and every other chapter once (each asks for its blocks).
  await page.click("#lang-switch button[data-lang=ja]");
  for (const ch of ["ch2", "ch3", "ch4", "ch5", "ch1"]) {
    await page.click(`a.tab[data-ch=${ch}]`);
    await page.waitForTimeout(300);
  }
  const title = await page.title();
  if (title !== "Kolu ビジュアライザー") problems.push("title in Japanese: " + title);
  await page.screenshot({ path: join(outDir, "viz-smoke-ch1-ja.png"), fullPage: false });

  // A prompt in the address replaces the data's; the field takes at most 400 characters.
  await page.goto(address + "?prompt=" + encodeURIComponent("Once upon a time"), { waitUntil: "load" });
  const field = await page.$eval("#prompt-input", (i) => [i.value, i.maxLength]);
  if (field[0] !== "Once upon a time" || field[1] !== 400) problems.push("prompt field: " + JSON.stringify(field));

  // A change to a marked region makes the open page stale: its next POST is answered 409 and the
  // page shows the reload banner. The build of that change fails: the reloaded page says so.
  const before = await page.evaluate(() => kolu.ctx.data.version);
  writeFileSync(join(course, "kolu", "broken"), "");
  const model = join(course, "kolu", "parts", "model.py");
  writeFileSync(model, readFileSync(model, "utf8").replace("# kolu:fn softmax", "# kolu:fn softmax\n# edited"));
  await page.click("#lang-switch button[data-lang=en]");
  if (!await reloaded(address, before)) problems.push("the server never took the edit");
  const staleError = await page.evaluate(async () => {
    try { await kolu.ctx.apiPost("rerun", { prompt: "x", version: kolu.ctx.data.version }); return "no error"; }
    catch (e) { return String(e.message); }
  });
  if (staleError !== "your code changed after this page was made: reload it") problems.push("stale POST: " + staleError);
  if (!(await page.isVisible("#stale-banner"))) problems.push("the stale-page banner is not shown");
  await page.screenshot({ path: join(outDir, "viz-stale.png"), fullPage: false });
  await page.click("#stale-reload");
  await page.waitForSelector("#build-banner:not([hidden])", { timeout: 20000 });
  const buildText = await page.textContent("#build-banner");
  if (!buildText.includes("Your build failed (") || !buildText.includes("model.c:3: error: expected ;")) {
    problems.push("build banner: " + buildText);
  }
  await page.screenshot({ path: join(outDir, "viz-build-failed.png"), fullPage: false });

  console.log("tabs: " + tabs.join(" | "));
  console.log("fonts: " + fonts.length + " answers, " + loaded[2] + " faces loaded");
  console.log("screenshots: " + join(outDir, "viz-smoke-ch1-en.png") + ", " + join(outDir, "viz-smoke-ch1-ja.png"));
  await b.violations();
});
