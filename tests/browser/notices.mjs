// What the page tells a participant beyond its drawings, in a real browser against a real `viz`,
// with a participant whose sample is a wrapper script (no marks for it: the panel shows the whole
// script) and whose softmax has lost its marks (found by its name):
// - each code panel that shows a whole script or a region found by name says how to mark the real
//   code, with the two marks in the file's comment syntax; a region shows once per chapter;
// - every chapter with checks says what they cover and that `transformer-kolu test` judges;
// - 2.2's and 3.3's captions are the page's own words, in English and in Japanese;
// - a prompt over the page's limit is counted through their tokenize beside the field, and Run
//   again is disabled with the reason;
// - an open page left alone notices an edit of a part's script and shows the stale banner, with
//   no failure charged to the page itself.
// Saves screenshots of these views at 390 and 1280 pixels in both languages.
//
//   node notices.mjs TOOL FAST_PART EXAMPLE_COURSE PARTICIPANT_KOLU OUT_DIR
import { readFileSync, writeFileSync, appendFileSync } from "node:fs";
import { join } from "node:path";
import { LADDER, check, run, session, japanese } from "./harness.mjs";

const [tool, fastPart, exampleCourse, participantKolu, outDir] = process.argv.slice(2);
if (!outDir) {
  console.error("usage: node notices.mjs TOOL FAST_PART EXAMPLE_COURSE PARTICIPANT_KOLU OUT_DIR");
  process.exit(2);
}
const ja = japanese();
const fill = (text, args) => text.replace(/\{(\d+)\}/g, (w, i) => String(args[i]));

// Every part run by fast_part; sample through sh, with its wrapper script named as sh's $0 so the
// scan finds the script the way it finds a participant's own.
const manifest = Object.fromEntries(LADDER.map((p) => [p, [fastPart, p]]));
manifest.sample = ["sh", "-c", `exec '${fastPart}' sample`, "parts/sample.py"];
function unmark(course) {
  const model = join(course, "kolu", "parts", "model.py");
  writeFileSync(model, readFileSync(model, "utf8").replace(/^# kolu:(fn|end) (softmax|sample)\n/gm, ""));
}

await run("browser test of the page's notices", async (state) => {
  const problems = state.problems;
  const shots = [];
  // The page's calls after the edit are answered 409: expected.
  const { course, viz, b, page } = await session(state, outDir, { tool, exampleCourse, participantKolu, fastPart, manifest, edit: unmark }, { allowed: [409] });
  // A view at both widths, in the language shown now (the sticky header let go, so it covers nothing).
  const shoot = async (name, selector) => {
    const unstick = await page.addStyleTag({ content: "header.top { position: static !important; }" });
    for (const width of [390, 1280]) {
      await page.setViewportSize({ width, height: 900 });
      await page.evaluate(() => document.fonts.ready);
      await page.mouse.move(0, 0);
      const node = await page.$(selector);
      if (!node) { problems.push("nothing to photograph at " + selector); continue; }
      await node.scrollIntoViewIfNeeded();
      const path = join(outDir, `viz-${name}-${width}.png`);
      await node.screenshot({ path });
      shots.push(path);
    }
    await unstick.evaluate((style) => style.remove());
    await page.setViewportSize({ width: 1280, height: 800 });
  };

  await page.goto(viz.address + "#ch1", { waitUntil: "load" });
  await page.waitForSelector('#ch1-views .checkrow[data-check="sample_probe"] .check:not(.none)', { timeout: 120000 });

  // The whole-script panel tells how to mark the code, in Python's comment syntax; the approximate
  // one too; each part's panel once in the chapter.
  const panels = await page.$$eval("#ch1-views .source[data-part]", (ps) => ps.map((p) => ({
    part: p.dataset.part, again: p.classList.contains("again"), where: p.querySelector(".where").textContent,
    howto: (p.querySelector(".howto") || { textContent: "" }).textContent })));
  const sample = panels.filter((p) => p.part === "sample" && !p.again);
  check(problems, sample.length === 1 && sample[0].where.includes("not marked: the part's whole script")
    && sample[0].howto.includes("# kolu:fn sample") && sample[0].howto.includes("# kolu:end sample"),
    "sample's whole-script panel: " + JSON.stringify(sample));
  const softmax = panels.find((p) => p.part === "softmax" && !p.again) || {};
  check(problems, String(softmax.howto).includes("# kolu:fn softmax") && String(softmax.howto).includes("# kolu:end softmax"),
    "softmax's approximate panel: " + JSON.stringify(softmax));
  check(problems, panels.some((p) => p.part === "sample" && p.again), "sample's second panel in chapter 1 is not a pointer: " + JSON.stringify(panels));
  // Chapter 1's checks say what they cover and who judges; the sample chip its temperature.
  const covers = await page.$eval("#ch1-views .checks-covers", (n) => n.textContent);
  check(problems, covers.includes("transformer-kolu test"), "chapter 1 does not say who judges: " + covers);
  const sampleWhy = await page.$eval('#ch1-views .checkrow[data-check="sample_probe"] .why', (n) => n.textContent);
  check(problems, sampleWhy.includes("temperature 1"), "the sample chip does not say its temperature: " + sampleWhy);
  await shoot("ch1-sample-code-en", '#ch1-views .source[data-part="sample"]:not(.again)');
  await shoot("ch1-checks-en", "#ch1-views .checks");

  // A prompt over the limit: counted beside the field, Run again disabled with the reason.
  const LONG = "Once upon a time there was a little girl named Lily who liked to play in the big green park with her dog";
  await page.fill("#prompt-input", LONG);
  await page.waitForFunction(() => document.getElementById("run-again").disabled, null, { timeout: 30000 });
  const reason = await page.$eval("#prompt-count", (n) => n.textContent);
  check(problems, /\b(1[6-9]|[2-9]\d) tokens\b/.test(reason) && reason.includes("15"), "the long prompt's count and reason: " + reason);
  await shoot("prompt-too-long-en", "header.top");
  await page.fill("#prompt-input", "Once upon a time");
  await page.waitForFunction(() => /^\d+ tokens$/.test(document.getElementById("prompt-count").textContent) && !document.getElementById("run-again").disabled,
    null, { timeout: 30000 }).catch(() => problems.push("a short prompt is not counted, or Run again stays off"));

  // 2.2's and 3.3's captions in the page's own words, in both languages.
  await page.click("a.tab[data-ch=ch2]");
  await page.waitForSelector("#ch2-views .sampling", { timeout: 240000 });
  const d2 = await page.evaluate(() => ({ k: kolu.ctx.data.ch22.cloud.ids.length, unused: kolu.ctx.data.ch22.unused_row, rows: kolu.ctx.data.config.vocab_size }));
  const captions = async () => page.$$eval("#ch2-views .sampling, #ch2-views .unused", (ns) => ns.map((n) => n.textContent));
  const en2 = await captions();
  check(problems, en2.length === 2 && en2.every((c) => !/random\.Random|guess/.test(c)) && en2[0].includes(d2.k.toLocaleString("en-US")),
    "2.2's captions: " + JSON.stringify(en2));
  await page.click("#lang-switch button[data-lang=ja]");
  const ja2 = await captions();
  check(problems, ja2.length === 2 && ja2[0].startsWith(fill(ja["{0} other rows of the table, drawn at random with a fixed seed: rows neither labelled nor in the shared row below."], [d2.k.toLocaleString("en-US")]))
    && ja2[1].startsWith(fill(ja["{0} of the {1} rows point the same way (cosine above 0.9999 with each other; {2} are byte-identical copies of two rows): most likely tokens the training stories never used. They are drawn as one marker."],
      [d2.unused.count.toLocaleString("en-US"), d2.rows.toLocaleString("en-US"), d2.unused.byte_identical_to_two_patterns.toLocaleString("en-US")])),
    "2.2's captions in Japanese: " + JSON.stringify(ja2));
  await shoot("ch22-captions-ja", "#ch2-views .space");
  await shoot("ch2-checks-ja", "#ch2-views .checks");
  await shoot("ch22-marker-ja", "#ch2-views .unused");
  await page.click("a.tab[data-ch=ch3]");
  await page.waitForSelector("#ch3-views .rule", { timeout: 240000 });
  const rule = await page.$eval("#ch3-views .rule", (n) => n.textContent);
  const n3 = await page.evaluate(() => kolu.ctx.data.ch33.pos.length);
  check(problems, rule.startsWith(fill(ja["The columns are the {0} dimensions with the largest mean |f| over the {1} positions. Each position's unit is its hidden unit with the largest act; * marks a position whose strongest unit an earlier position had taken."], [4, n3])),
    "3.3's rule in Japanese: " + rule);
  await page.hover("#ch3-views table.pos tr:nth-child(3) td.v");
  const tip = await page.$eval("#tip", (t) => (t.hidden ? "" : t.textContent));
  check(problems, tip.includes(ja["your mha on your rmsnorm(rms_att) rows"]), "3.3's hover in Japanese: " + JSON.stringify(tip));
  const seen = await page.$$eval("#ch3-views .source[data-part]:not(.again)", (ps) => ps.map((p) => p.dataset.part));
  check(problems, new Set(seen).size === seen.length, "a region shows twice in chapter 3: " + seen);
  await shoot("ch33-rule-ja", "#ch3-views table.pos");
  await shoot("ch33-rule-note-ja", "#ch3-views .rule");
  await shoot("ch3-checks-ja", "#ch3-views .checks");
  await page.click("a.tab[data-ch=ch1]");
  await shoot("ch1-sample-code-ja", '#ch1-views .source[data-part="sample"]:not(.again)');
  await shoot("ch1-checks-ja", "#ch1-views .checks");
  await page.fill("#prompt-input", LONG);
  await page.waitForFunction(() => document.getElementById("run-again").disabled, null, { timeout: 30000 });
  await shoot("prompt-too-long-ja", "header.top");
  // On a phone the reason takes a line of its own: the field, Run again and the reason all in sight.
  await page.setViewportSize({ width: 390, height: 800 });
  const inSight = await page.$$eval("#prompt-input, #run-again, #prompt-count", (ns) => ns.map((n) => {
    const r = n.getBoundingClientRect();
    return { id: n.id, left: Math.round(r.left), right: Math.round(r.right), width: Math.round(r.width) };
  }));
  check(problems, inSight.every((b) => b.left >= 0 && b.right <= 390 && b.width >= 40), "the prompt's row at 390 pixels: " + JSON.stringify(inSight));
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.fill("#prompt-input", "Once upon a time");
  await page.click("#lang-switch button[data-lang=en]");
  await page.click("a.tab[data-ch=ch2]");
  await shoot("ch22-captions-en", "#ch2-views .space");
  await shoot("ch22-marker-en", "#ch2-views .unused");
  await shoot("ch2-checks-en", "#ch2-views .checks");
  await page.click("a.tab[data-ch=ch3]");
  await shoot("ch33-rule-note-en", "#ch3-views .rule");

  // Left alone, the page notices an edit of sample's script: the stale banner, no card for "app".
  await page.waitForTimeout(1500);
  check(problems, await page.$eval("#stale-banner", (n) => n.hidden), "the stale banner shows before any edit");
  const edited = Date.now();
  appendFileSync(join(course, "kolu", "parts", "sample.py"), "# an edit while the page is open\n");
  await page.waitForSelector("#stale-banner:not([hidden])", { timeout: 8000 }).catch(() => problems.push("the idle page did not notice the edit within 8 s"));
  const noticed = Date.now() - edited;
  // Touched after that, it still charges nothing to itself: a typed prompt and a live control.
  await page.click("a.tab[data-ch=ch1]");
  await page.fill("#prompt-input", "The dog");
  await page.$eval("#ch1-u", (input) => { input.value = 0.25; input.dispatchEvent(new Event("input", { bubbles: true })); });
  await page.waitForTimeout(1500);
  const appCards = await page.$$eval(".card.failed h4", (hs) => hs.map((h) => h.textContent).filter((t) => t.startsWith("app")));
  check(problems, appCards.length === 0, "a stale page charges the page itself: " + appCards);
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: join(outDir, "viz-idle-stale.png") });

  await b.violations();
  console.log(`the idle page noticed the edit after ${noticed} ms`);
  console.log("screenshots: " + shots.join(", "));
});
