// Browser smoke test of the visualizer: a real `viz` on the example course with the fast test
// participant (and the Python participant's sources for the marks), driven by Debian's chromium.
// Fails on any console error, page error or Content-Security-Policy violation, on fonts that do
// not load, on a missing tab, on a prompt from the address not taken, or on a stale page (after an
// edit of a marked region) that is not told to reload; saves screenshots under OUT_DIR.
//
//   node smoke.mjs TOOL FAST_PART EXAMPLE_COURSE PARTICIPANT_KOLU OUT_DIR
import { spawn } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createRequire } from "node:module";

const [tool, fastPart, exampleCourse, participantKolu, outDir] = process.argv.slice(2);
if (!outDir) {
  console.error("usage: node smoke.mjs TOOL FAST_PART EXAMPLE_COURSE PARTICIPANT_KOLU OUT_DIR");
  process.exit(2);
}
let chromium;
try {
  ({ chromium } = createRequire(import.meta.url)("playwright-core"));
} catch (e) {
  console.error("playwright-core is not installed in tests/browser: run `make deps` (npm ci there)");
  process.exit(1);
}

const LADDER = ["tokenize", "softmax", "rmsnorm", "rope", "attention_head", "mha", "ffn", "block", "forward",
  "sample", "generate"];

// A course of our own under the build tree: the example course's model and golden files, the
// Python participant's sources (so the page shows marked regions), every part run by fast_part.
mkdirSync(outDir, { recursive: true });
const course = mkdtempSync(join(outDir, "course-"));
for (const item of ["model.q4", "model", "tests"]) cpSync(join(exampleCourse, item), join(course, item), { recursive: true });
cpSync(participantKolu, join(course, "kolu"), { recursive: true });
// The build passes until the file kolu/broken appears.
const manifest = Object.fromEntries(LADDER.map((p) => [p, [fastPart, p]]));
manifest.build = ["sh", "-c", "if [ -f broken ]; then echo 'model.c:3: error: expected ;'; exit 1; fi"];
writeFileSync(join(course, "kolu", "parts.json"), JSON.stringify(manifest, null, 1));

const env = { ...process.env };
for (const name of ["KOLU_MODEL", "KOLU_TESTS", "KOLU_TOKENIZER", "BROWSER"]) delete env[name];
const viz = spawn(tool, ["viz", "--port", "0", "--lang", "en"], { cwd: course, env, stdio: ["ignore", "pipe", "pipe"] });
let stderr = "";
viz.stderr.on("data", (d) => { stderr += d; });
const address = await new Promise((resolve, reject) => {
  let out = "";
  const timer = setTimeout(() => reject(new Error("viz printed no address in 60 s\n" + out + stderr)), 60000);
  viz.stdout.on("data", (d) => {
    out += d;
    const m = out.match(/ {2}(http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/) {3}/);
    if (m) { clearTimeout(timer); resolve(m[1]); }
  });
  viz.on("exit", (code) => reject(new Error("viz ended with " + code + "\n" + out + stderr)));
});

const problems = [];
const profile = mkdtempSync(join(outDir, "profile-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  viewport: { width: 1280, height: 800 },
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  // Every CSP violation is recorded by the page itself, before any of its scripts run.
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__violations.push(e.violatedDirective + " " + e.blockedURI);
    });
  });
  const page = context.pages()[0] || (await context.newPage());
  let staleExpected = false;  // from then on, the browser's own note of the 409 is expected
  page.on("console", (msg) => {
    if (msg.type() !== "error") return;
    if (staleExpected && msg.text().includes("status of 409")) return;
    problems.push("console: " + msg.text());
  });
  page.on("pageerror", (err) => problems.push("page error: " + err.message));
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
  await page.screenshot({ path: join(outDir, "viz-ch1-en.png"), fullPage: false });

  // Japanese, and every other chapter once (each asks for its blocks).
  await page.click("#lang-switch button[data-lang=ja]");
  for (const ch of ["ch2", "ch3", "ch4", "ch5", "ch1"]) {
    await page.click(`a.tab[data-ch=${ch}]`);
    await page.waitForTimeout(300);
  }
  const title = await page.title();
  if (title !== "Kolu ビジュアライザー") problems.push("title in Japanese: " + title);
  await page.screenshot({ path: join(outDir, "viz-ch1-ja.png"), fullPage: false });

  // A prompt in the address replaces the data's; the field takes at most 400 characters.
  await page.goto(address + "?prompt=" + encodeURIComponent("Once upon a time"), { waitUntil: "load" });
  const field = await page.$eval("#prompt-input", (i) => [i.value, i.maxLength]);
  if (field[0] !== "Once upon a time" || field[1] !== 400) problems.push("prompt field: " + JSON.stringify(field));

  // A change to a marked region makes the open page stale: its next POST is answered 409 and the
  // page shows the reload banner. The build of that change fails: the reloaded page says so.
  staleExpected = true;  // any POST of the page may be the first to meet the new version
  writeFileSync(join(course, "kolu", "broken"), "");
  const model = join(course, "kolu", "parts", "model.py");
  writeFileSync(model, readFileSync(model, "utf8").replace("# kolu:fn softmax", "# kolu:fn softmax\n# edited"));
  await page.click("#lang-switch button[data-lang=en]");
  await page.waitForTimeout(1100);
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

  const violations = await page.evaluate(() => window.__violations);
  for (const v of violations) problems.push("CSP violation: " + v);
  console.log("tabs: " + tabs.join(" | "));
  console.log("fonts: " + fonts.length + " answers, " + loaded[2] + " faces loaded");
  console.log("screenshots: " + join(outDir, "viz-ch1-en.png") + ", " + join(outDir, "viz-ch1-ja.png"));
} catch (e) {
  problems.push("failed: " + (e && e.stack ? e.stack : e));
} finally {
  await context.close();
  viz.kill("SIGKILL");
  rmSync(profile, { recursive: true, force: true });
  rmSync(course, { recursive: true, force: true });
}
if (problems.length) {
  console.error(problems.join("\n"));
  console.error("viz stderr:\n" + stderr);
  process.exit(1);
}
console.log("browser smoke test passed");
