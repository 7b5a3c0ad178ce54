// What the browser tests share: a course of their own under the build tree, a real `viz` serving
// it, Debian's chromium driven by playwright-core, and the page's problems collected as they
// happen (console errors, page errors, Content-Security-Policy violations, failed requests).
import { spawn } from "node:child_process";
import http from "node:http";
import { cpSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createRequire } from "node:module";

export const LADDER = ["tokenize", "softmax", "rmsnorm", "rope", "attention_head", "mha", "ffn", "block", "forward",
  "sample", "generate"];

const CHROMIUM = "/usr/bin/chromium";

// What a browser test needs beyond node, each missing one named with what installs it.
function missingTools() {
  const missing = [];
  try {
    createRequire(import.meta.url).resolve("playwright-core");
  } catch (e) {
    missing.push("playwright-core is not installed in tests/browser (npm ci there)");
  }
  if (!existsSync(CHROMIUM)) missing.push("chromium is not installed at " + CHROMIUM + " (Debian's package chromium)");
  return missing;
}

export function loadChromium() {
  try {
    return createRequire(import.meta.url)("playwright-core").chromium;
  } catch (e) {
    console.error("playwright-core is not installed in tests/browser: run `make deps` (npm ci there)");
    process.exit(1);
  }
}

// A course under `outDir`: the example course's model and golden files and the Python
// participant's sources (their marked regions show on the page). `manifest` gives kolu/parts.json;
// by default every part is run by fast_part. `edit(course)` may change it before viz starts.
export function makeCourse(outDir, { exampleCourse, participantKolu, fastPart, manifest, edit }) {
  mkdirSync(outDir, { recursive: true });
  const course = mkdtempSync(join(outDir, "course-"));
  for (const item of ["model.q4", "model", "tests"]) cpSync(join(exampleCourse, item), join(course, item), { recursive: true });
  cpSync(participantKolu, join(course, "kolu"), { recursive: true });
  const parts = manifest || Object.fromEntries(LADDER.map((p) => [p, [fastPart, p]]));
  if (parts !== "as-is") writeFileSync(join(course, "kolu", "parts.json"), JSON.stringify(parts, null, 1));
  if (edit) edit(course);
  return course;
}

// Starts `viz` in the course and gives its address once it prints it.
export async function startViz(tool, course, args = []) {
  const env = { ...process.env };
  for (const name of ["KOLU_MODEL", "KOLU_TESTS", "KOLU_TOKENIZER", "BROWSER"]) delete env[name];
  const viz = spawn(tool, ["viz", "--port", "0", "--lang", "en", ...args], { cwd: course, env, stdio: ["ignore", "pipe", "pipe"] });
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
    viz.on("exit", (code) => { clearTimeout(timer); reject(new Error("viz ended with " + code + "\n" + out + stderr)); });
  });
  return { address, stderr: () => stderr, stop: () => viz.kill("SIGKILL") };
}

// A fresh chromium profile under `outDir` and one page whose problems are collected. Answers
// with a status in `allowed` (say 409 or 503, when a test provokes them) are not problems, nor
// the console lines chromium writes about them.
export async function openBrowser(outDir, { allowed = [], problems = [] } = {}) {
  const chromium = loadChromium();
  const profile = mkdtempSync(join(outDir, "profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__violations.push(e.violatedDirective + " " + e.blockedURI);
    });
  });
  const page = context.pages()[0] || (await context.newPage());
  const statuses = [];
  const allowedText = (text) => allowed.some((s) => text.includes("status of " + s));
  page.on("console", (msg) => { if (msg.type() === "error" && !allowedText(msg.text())) problems.push("console: " + msg.text()); });
  page.on("pageerror", (err) => problems.push("page error: " + err.message));
  page.on("requestfailed", (req) => {
    // A navigation away cancels the streams still open: not a failure of the page.
    const why = req.failure() ? req.failure().errorText : "";
    if (!why.includes("ERR_ABORTED")) problems.push("request failed: " + req.url() + " " + why);
  });
  page.on("response", (r) => {
    statuses.push({ url: r.url(), status: r.status() });
    if (r.status() >= 400 && !allowed.includes(r.status())) problems.push("answer " + r.status() + ": " + r.url());
  });
  return {
    context, page, problems, statuses,
    async violations() {
      for (const v of await page.evaluate(() => window.__violations || [])) problems.push("CSP violation: " + v);
    },
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A course, a viz serving it and a browser, all cleaned up when the test ends: {course, viz, b,
// page}. Several sessions may follow one another in one test.
export async function session(state, outDir, courseOptions, browserOptions = {}) {
  const course = makeCourse(outDir, courseOptions);
  state.cleanups.push(() => rmSync(course, { recursive: true, force: true }));
  const viz = await startViz(courseOptions.tool, course);
  state.cleanups.push(viz.stop);
  const before = state.stderr;
  state.stderr = () => before() + viz.stderr();
  const b = await openBrowser(outDir, { problems: state.problems, ...browserOptions });
  state.cleanups.push(() => b.close());
  return { course, viz, b, page: b.page };
}

// Runs `body` and reports: every problem (and viz's stderr) on failure, exit status 0 or 1.
export async function run(name, body) {
  const missing = missingTools();
  if (missing.length) {
    console.error(missing.join("\n") + "\n`make deps` installs what the browser tests need (`make test` runs it)");
    process.exit(1);
  }
  const state = { problems: [], cleanups: [], stderr: () => "" };
  try {
    await body(state);
  } catch (e) {
    state.problems.push("failed: " + (e && e.stack ? e.stack : e));
  } finally {
    for (const clean of state.cleanups.reverse()) {
      try { await clean(); } catch (e) { /* cleaning up only */ }
    }
  }
  if (state.problems.length) {
    console.error(state.problems.join("\n"));
    console.error("viz stderr:\n" + state.stderr());
    process.exit(1);
  }
  console.log(name + " passed");
}

export function check(problems, condition, what) {
  if (!condition) problems.push(what);
}

function get(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      let data = "";
      res.on("data", (d) => { data += d; });
      res.on("end", () => resolve({ status: res.statusCode, body: data }));
    }).on("error", reject);
  });
}

// The server looks at the code only when asked, and serves the old version while it rebuilds.
// Asks for the page (which makes the server look at the code at most once a second) until the
// session reports a version past `before`.
export async function reloaded(address, before) {
  for (let i = 0; i < 300; i++) {
    await get(address);
    const answer = await get(address + "api/session");
    if (answer.status === 200 && JSON.parse(answer.body).version > before) return true;
    await new Promise((r) => setTimeout(r, 200));
  }
  return false;
}
