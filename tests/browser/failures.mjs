// The page when things go wrong, in a real browser against a real `viz`:
// - a forward answering one logit short: only chapter 1's check of forward against their blocks
//   chained fails;
// - a participant whose forward fails: the failed block's card names forward and shows its
//   argv and stderr tail; the tokens and the other chapters still work; a region found without
//   marks says so, and a region not found says how to mark it;
// - an edit of a marked region with a build that now fails: the next POST is answered 409 and
//   the stale banner shows; Reload brings the build-failed banner with its cause and lines;
// - eight slow POSTs held from outside: the page's ninth is answered 503 and sent again until
//   it goes through.
//
//   node failures.mjs TOOL FAST_PART EXAMPLE_COURSE PARTICIPANT_KOLU OUT_DIR
import http from "node:http";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { LADDER, check, reloaded, run, session } from "./harness.mjs";

const [tool, fastPart, exampleCourse, participantKolu, outDir] = process.argv.slice(2);
if (!outDir) {
  console.error("usage: node failures.mjs TOOL FAST_PART EXAMPLE_COURSE PARTICIPANT_KOLU OUT_DIR");
  process.exit(2);
}
const fast = (variants = {}) => Object.fromEntries(LADDER.map((p) => [p, [fastPart, p, ...(variants[p] || [])]]));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function serve(state, manifest, allowed, edit) {
  return session(state, outDir, { tool, exampleCourse, participantKolu, fastPart, manifest, edit }, { allowed });
}
// Their sources with softmax's marks gone (found by its name instead) and sample's marks and
// name gone (nothing to show).
function unmark(course) {
  const model = join(course, "kolu", "parts", "model.py");
  writeFileSync(model, readFileSync(model, "utf8").replace(/^# kolu:(fn|end) (softmax|sample)\n/gm, "").replace("def sample(", "def draw_one("));
}

// A POST from outside the browser, as the page would send it.
function post(address, path, body) {
  const url = new URL(address + "api/" + path);
  const text = JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method: "POST", headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text), Origin: url.origin } }, (res) => {
      let data = "";
      res.on("data", (d) => { data += d; });
      res.on("end", () => resolve({ status: res.statusCode, body: data }));
    });
    req.on("error", reject);
    req.end(text);
  });
}

await run("browser test of failures, banners and retries", async (state) => {
  const problems = state.problems;

  // A forward that fails: its card, and the rest of the page still working.
  {
    const { viz, page, b } = await serve(state, fast({ forward: ["fail"] }), [], unmark);
    await page.goto(viz.address, { waitUntil: "load" });
    await page.waitForSelector("#ch1-views .chip .piece", { timeout: 60000 });
    await page.waitForSelector("#ch1-views .card.failed h4", { timeout: 60000 });
    const card = await page.$eval("#ch1-views .card.failed", (c) => ({
      title: c.querySelector("h4").textContent, pres: [...c.querySelectorAll("pre")].map((p) => p.textContent) }));
    check(problems, card.title.startsWith("forward \u2014 "), "the failed card names " + card.title);
    check(problems, card.pres.some((p) => p.startsWith("$ ") && p.includes("fast_part forward fail")), "the failed card's argv: " + JSON.stringify(card.pres));
    // The flow above the card says what became of each part: none waits for calls.
    const flow = await page.$$eval("#ch1-views .stage .cl, #ch1-views .fwd", (ns) => ns.map((n) => n.textContent));
    check(problems, !flow.some((x) => x.includes("no calls yet")) && flow.some((x) => x.endsWith("failed: its card is below")),
      "the flow above a failed forward: " + JSON.stringify(flow));
    const tail = card.pres.find((p) => p.includes("line 30")) || "";
    check(problems, tail.split("\n")[0] === "line 11" && tail.split("\n").length === 20, "the failed card's stderr tail: " + JSON.stringify(tail));
    // Their code beside the views: softmax found without marks, sample not found at all.
    const panels = await page.$$eval("#ch1-views .source", (ps) => ps.map((p) => p.className + ": " + p.querySelector(".where").textContent));
    check(problems, panels.some((p) => p.startsWith("source: softmax") && p.includes("approximate: found without marks, by its name")),
      "softmax's approximate region: " + JSON.stringify(panels));
    check(problems, panels.some((p) => p === "source missing: sample" + "no marked region yet: put its code between the comments kolu:fn sample and kolu:end sample"),
      "sample's missing region: " + JSON.stringify(panels));
    await page.screenshot({ path: join(outDir, "viz-ch1-broken-forward.png"), fullPage: true });
    await page.click("a.tab[data-ch=ch3]");
    // Chapter 3 never calls forward: whatever its block gives, nothing there is charged to it.
    await page.waitForSelector("#ch3-views .tree, #ch3-views .card.failed", { timeout: 120000 });
    const charged = await page.$$eval("#ch3-views .card.failed h4", (hs) => hs.map((h) => h.textContent));
    check(problems, !charged.some((h) => h.startsWith("forward")), "chapter 3 charged to forward: " + charged);
    await b.violations();
  }

  // A forward answering one logit short: only the check comparing it with their chained blocks
  // fails, and its chip says so beside what was compared.
  {
    const { viz, page, b } = await serve(state, fast({ forward: ["short"] }), []);
    await page.goto(viz.address, { waitUntil: "load" });
    await page.waitForSelector('#ch1-views .checkrow[data-check="sample_probe"] .check:not(.none)', { timeout: 120000 });
    const chips = await page.$$eval("#ch1-views .checkrow", (rows) => rows.map((r) => r.dataset.check + " " + r.querySelector(".check").className));
    check(problems, JSON.stringify(chips) === JSON.stringify(["forward_vs_chain check fail", "story_text check pass", "generate_agrees check pass", "sample_probe check pass"]),
      "chapter 1's checks with a short forward: " + JSON.stringify(chips));
    await page.screenshot({ path: join(outDir, "viz-ch1-short-forward.png"), fullPage: true });
    await b.violations();
  }

  // An edit of a marked region while the build now fails: 409, the stale banner, then the
  // build-failed banner after Reload.
  {
    const manifest = { ...fast(), build: ["sh", "-c", "if [ -e broken ]; then echo 'parts/model.c:3: error: expected ;'; echo 'one more line'; exit 1; fi"] };
    const { course, viz, page, b } = await serve(state, manifest, [409]);
    await page.goto(viz.address, { waitUntil: "load" });
    // Chapter 1 done, so no block of the page is still in flight when the code changes.
    await page.waitForSelector('#ch1-views .checkrow[data-check="sample_probe"] .check:not(.none)', { timeout: 120000 });
    check(problems, await page.$eval("#stale-banner", (n) => n.hidden) && await page.$eval("#build-banner", (n) => n.hidden), "a banner shows before anything changed");
    const before = await page.evaluate(() => kolu.ctx.data.version);
    writeFileSync(join(course, "kolu", "broken"), "");
    const model = join(course, "kolu", "parts", "model.py");
    writeFileSync(model, readFileSync(model, "utf8").replace("# kolu:fn tokenize\n", "# kolu:fn tokenize\n# an edit inside the region\n"));
    // The server notices the edit only when asked, and serves the old version while it rebuilds:
    // ask from outside until the session reports the new version, then the page's POST is stale.
    if (!await reloaded(viz.address, before)) problems.push("the server never took the edit");
    const refused = page.waitForResponse((r) => r.url().endsWith("/api/part/tokenize"));
    await page.fill("#prompt-input", "Once upon");
    check(problems, (await refused).status() === 409, "the POST after the edit was not refused as stale");
    await page.waitForSelector("#stale-banner:not([hidden])", { timeout: 10000 });
    await page.screenshot({ path: join(outDir, "viz-stale-banner.png") });
    await page.click("#stale-reload");
    await page.waitForSelector("#build-banner:not([hidden])", { timeout: 60000 });
    const banner = await page.$eval("#build-banner", (n) => n.textContent);
    check(problems, banner.includes("Your build failed (") && banner.includes("parts/model.c:3: error: expected ;") && banner.includes("one more line")
      && banner.includes("$ sh -c"), "the build banner: " + JSON.stringify(banner));
    check(problems, await page.$eval("#stale-banner", (n) => n.hidden), "the stale banner outlived the reload");
    await page.waitForSelector("#ch1-views .chip .piece", { timeout: 60000 });
    await page.screenshot({ path: join(outDir, "viz-build-banner.png") });
    await b.violations();
  }

  // Eight slow POSTs held from outside; the page's ninth gets 503 and is sent again.
  {
    const { viz, page, b, } = await serve(state, fast({ generate: ["sleep", "2500"] }), [503]);
    await page.goto(viz.address + "#ch4", { waitUntil: "load" });
    const version = await page.evaluate(() => kolu.ctx.data.version);
    const held = Array.from({ length: 8 }, () => post(viz.address, "part/generate", { version, request: { tokens: [1], max_new: 1 } }));
    await sleep(500);
    const answers = [];
    page.on("response", (r) => { if (r.url().endsWith("/api/part/softmax")) answers.push(r.status()); });
    const result = await page.evaluate(() => kolu.ctx.part("softmax", { x: [1, 2, 3] }));
    const outside = await Promise.all(held);
    check(problems, outside.every((a) => a.status === 200), "the held POSTs: " + outside.map((a) => a.status));
    check(problems, result.ok === true && result.value.y.length === 3, "the retried call: " + JSON.stringify(result));
    check(problems, answers[0] === 503 && answers[answers.length - 1] === 200, "the page's answers: " + answers);
    await b.violations();
  }
});
