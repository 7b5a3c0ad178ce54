// Chapters 1 and 5 in a real browser against a real `viz` on the example course with the fast
// participant: both draw with data, every check of chapter 1 passes, the live controls call
// their softmax and sample, typing tokenizes through their tokenize, Japanese comes from the
// switch and from the saved choice, "?prompt=" is used, "Run again" reruns and reloads; no
// console error, no CSP violation, no failed request. Saves screenshots of chapters 1 and 5 in
// English and Japanese, and prints the page's size and timings.
//
//   node chapters.mjs TOOL FAST_PART EXAMPLE_COURSE PARTICIPANT_KOLU OUT_DIR
import { join } from "node:path";
import { check, run, session, japanese } from "./harness.mjs";

const [tool, fastPart, exampleCourse, participantKolu, outDir] = process.argv.slice(2);
if (!outDir) {
  console.error("usage: node chapters.mjs TOOL FAST_PART EXAMPLE_COURSE PARTICIPANT_KOLU OUT_DIR");
  process.exit(2);
}
const ja = japanese();
const TAB_TITLES = ["The whole model", "Embedding & Linear", "Neural network", "Attention", "Layer by layer"];
const postOf = (req) => { try { return JSON.parse(req.postData() || "null"); } catch (e) { return null; } };
const partRequest = (name, test) => (req) => req.url().endsWith("/api/part/" + name) && req.method() === "POST" && test((postOf(req) || {}).request || {});

await run("browser test of chapters 1 and 5", async (state) => {
  const problems = state.problems;
  const { viz, b, page } = await session(state, outDir, { tool, exampleCourse, participantKolu, fastPart });
  const figures = {};
  const shot = async (name) => {
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: join(outDir, name), fullPage: true });
    figures.screenshots = (figures.screenshots || []).concat(join(outDir, name));
  };

  // The page, its first paint, its size, its bootstrap data.
  const response = await page.goto(viz.address, { waitUntil: "load" });
  figures.pageBytes = (await response.body()).length;
  await page.waitForFunction(() => performance.getEntriesByName("first-contentful-paint").length > 0);
  // When chapter 1's heading (shown with its frame, before any block) was painted.
  figures.framePainted = await page.evaluate(() => new Promise((resolve) => {
    new PerformanceObserver((list) => {
      const e = list.getEntries().find((x) => x.identifier === "ch1-frame");
      if (e) resolve(e.renderTime || e.loadTime);
    }).observe({ type: "element", buffered: true });
  }));
  Object.assign(figures, await page.evaluate(() => ({
    firstPaint: performance.getEntriesByName("first-contentful-paint")[0].startTime,
    frame: performance.getEntriesByName("kolu-frame-ch1")[0].startTime,
    dataParse: performance.getEntriesByName("kolu-data-parse")[0].duration,
    dataBytes: document.getElementById("kolu-data").textContent.length,
  })));

  // Chapter 1 with data: tokens, next piece, the greedy story, all four checks.
  await page.waitForSelector("#ch1-views .chip .piece", { timeout: 60000 });
  await page.waitForSelector("#ch1-views .bars", { timeout: 60000 });
  await page.waitForSelector("#ch1-views .story .w", { timeout: 120000 });
  await page.waitForSelector('#ch1-views .checkrow[data-check="sample_probe"] .check:not(.none)', { timeout: 120000 });
  const chips = await page.$$eval("#ch1-views .checkrow", (rows) => rows.map((r) => r.dataset.check + " " + r.querySelector(".check").className));
  check(problems, JSON.stringify(chips) === JSON.stringify(["forward_vs_chain check pass", "story_text check pass", "generate_agrees check pass", "sample_probe check pass"]),
    "chapter 1's checks: " + JSON.stringify(chips));
  const tokens = await page.evaluate(() => kolu.ctx.data.tokens);
  const shownTokens = await page.$$eval("#ch1-views .view .chips", (boxes) => [...boxes[0].querySelectorAll(".chip")].map((c) => c.querySelector(".id").textContent));
  check(problems, tokens.length > 2 && JSON.stringify(shownTokens) === JSON.stringify(tokens.map((x) => String(x.id))), "token chips: " + shownTokens + " for " + JSON.stringify(tokens));
  const storyCase = await page.evaluate(() => kolu.ctx.data.checked.find((c) => c.prompt === kolu.ctx.data.prompt));
  const storyText = await page.$eval("#ch1-views .story", (s) => s.textContent);
  check(problems, storyText === storyCase.prompt + storyCase.text, "the greedy story reads " + JSON.stringify(storyText) + ", story.json has " + JSON.stringify(storyCase.text));
  const flow = await page.$eval("#ch1-views .fwd", (n) => n.textContent);
  check(problems, /your forward runs all of this: \d+ calls · \d+ ms/.test(flow), "the flow's forward line: " + flow);
  const sources = await page.$$eval("#ch1-views .source[data-part] .where b", (bs) => bs.map((x) => x.textContent));
  check(problems, ["tokenize", "softmax", "sample", "generate"].every((p) => sources.includes(p)), "source panels: " + sources);
  await shot("viz-ch1-en.png");

  // Live controls: top_k 1 picks the most probable piece, whatever u; then temperature 2, top_k
  // 40 and u near 1 land in the stretch their own softmax gives.
  await page.waitForSelector("#chap1 .picked .chip.pick", { timeout: 30000 });
  const slide = (id, value) => page.$eval("#ch1-" + id, (input, v) => { input.value = v; input.dispatchEvent(new Event("input", { bubbles: true })); }, value);
  const top1 = await page.evaluate(() => kolu.ctx.data.softmax_top10[0].id);
  let asked = page.waitForRequest(partRequest("sample", (r) => r.top_k === 1));
  await slide("k", 1);
  await asked;
  await page.waitForFunction((id) => (document.querySelector("#chap1 .picked .chip.pick") || {}).dataset?.picked === String(id), top1);
  asked = page.waitForRequest(partRequest("sample", (r) => r.top_k === 40 && r.temperature === 2 && r.u === 0.999));
  const softmaxAsked = page.waitForRequest(partRequest("softmax", (r) => Array.isArray(r.x)));
  await slide("T", 2);
  await slide("k", 40);
  await slide("u", 0.999);
  await asked;
  const sent = postOf(await softmaxAsked).request.x;
  const logits = await page.evaluate(() => kolu.ctx.data.logits);
  check(problems, sent.length === logits.length && Math.abs(sent[0] - logits[0] / 2) < 1e-12, "their softmax was not sent the logits over the temperature");
  await page.waitForSelector("#chap1 .picked .verdict.ok", { timeout: 30000 });
  const more = await page.$eval("#chap1 .livebox > p.muted", (p) => p.textContent);
  check(problems, more.startsWith("and 28 more pieces with "), "top_k 40 shows 12 bars and then: " + more);

  // Typing a prompt tokenizes it through their tokenize.
  const tokenized = page.waitForResponse((r) => r.url().endsWith("/api/part/tokenize") && postOf(r.request())?.request?.text === "Once upon a time");
  await page.fill("#prompt-input", "Once upon a time");
  const answer = await (await tokenized).json();
  await page.waitForFunction((n) => document.querySelectorAll("#chap1 .preview .chip").length === n, answer.value.ids.length);

  // Japanese from the switch: title, every tab, the chapter's own words.
  await page.click("#lang-switch button[data-lang=ja]");
  check(problems, (await page.title()) === ja["Kolu Visualizer"], "Japanese title: " + (await page.title()));
  const tabs = await page.$$eval("a.tab", (as) => as.map((a) => a.textContent.replace(/^\d/, "")));
  check(problems, JSON.stringify(tabs) === JSON.stringify(TAB_TITLES.map((x) => ja[x])), "Japanese tabs: " + tabs);
  const headings = await page.$$eval("#chap1 h3", (hs) => hs.map((h) => h.textContent));
  check(problems, headings.includes(ja["Try it live"]) && headings.some((h) => h.includes(ja["The greedy story"])), "Japanese headings: " + headings);
  const chipWords = await page.$$eval("#ch1-views .checkrow .check", (cs) => cs.map((c) => c.textContent.slice(2)));
  check(problems, chipWords.includes(ja["your forward = your blocks chained"]), "Japanese check chips: " + chipWords);
  await shot("viz-ch1-ja.png");

  // Chapter 5: the lens grid (stages x positions) and the prefixes, with hover details.
  await page.click("a.tab[data-ch=ch5]");
  await page.waitForSelector("#ch5-views svg.grid-svg rect.c", { timeout: 120000 });
  const layers = await page.evaluate(() => kolu.ctx.data.config.n_layers);
  const cells = await page.$$eval("#ch5-views svg.grid-svg", (gs) => gs.map((g) => g.querySelectorAll("rect.c").length));
  check(problems, cells.length === 2 && cells[0] === (layers + 1) * tokens.length && cells[1] === 10 * tokens.length, "chapter 5's grids: " + cells);
  await page.hover(`#ch5-views svg.grid-svg rect.c[data-r="${layers}"][data-c="${tokens.length - 1}"]`);
  const tip = await page.$eval("#tip", (t) => (t.hidden ? "" : t.textContent));
  check(problems, tip.includes(ja["row norm {0}"].replace("{0}", "")) && tip.split("\n").length === 7, "lens hover: " + JSON.stringify(tip));
  await page.mouse.move(0, 0);
  await shot("viz-ch5-ja.png");
  await page.click("#lang-switch button[data-lang=en]");
  check(problems, (await page.$eval("#ch5-views h3", (h) => h.textContent)).includes("Logit lens"), "chapter 5 back in English");
  await shot("viz-ch5-en.png");

  // The drawing helpers every chapter shares: a diverging strip (blue below 0, white at 0, red
  // above), a large grid drawn on a canvas, a line chart's points where its values are.
  const drawn = await page.evaluate(() => {
    const { draw } = kolu.ctx;
    const strip = draw.colourStrip([-2, 0, 2], { cell: 4, height: 4 });
    const px = (x) => [...strip.getContext("2d").getImageData(x, 1, 1, 1).data.slice(0, 3)];
    const big = draw.heatGrid({ rows: 80, cols: 80, cellW: 2, cellH: 2, value: (r, c) => (r === 0 && c === 0 ? 1 : 0) });
    const corner = [...big.getContext("2d").getImageData(0, 0, 1, 1).data.slice(0, 3)];
    const chart = draw.lineChart({ width: 200, height: 100, series: [{ name: "s", points: [[1, 0], [2, 10], [3, 5]] }] });
    const dots = [...chart.querySelectorAll("circle")].map((c) => [+c.getAttribute("cx"), +c.getAttribute("cy")]);
    return { low: px(1), zero: px(5), high: px(9), width: strip.width, big: big.tagName, corner, dots };
  });
  check(problems, drawn.width === 12 && drawn.low[2] > drawn.low[0] + 80 && drawn.high[0] > drawn.high[2] + 80 && drawn.zero.every((v) => v > 240),
    "the colour strip: " + JSON.stringify(drawn));
  check(problems, drawn.big === "CANVAS" && drawn.corner[2] > drawn.corner[0] + 60, "the large grid: " + JSON.stringify(drawn));
  const [d1, d2, d3] = drawn.dots;
  check(problems, drawn.dots.length === 3 && d1[0] < d2[0] && d2[0] < d3[0] && d2[1] < d3[1] && d3[1] < d1[1], "the line chart's points: " + JSON.stringify(drawn.dots));

  // Tabs from the keyboard.
  await page.focus("a.tab[data-ch=ch1]");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#chap1:not([hidden])");

  // A narrow window: nothing wider than the window but the views that scroll on their own.
  await page.setViewportSize({ width: 720, height: 900 });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth);
  check(problems, overflow <= 720, "at 720 pixels the page is " + overflow + " wide");
  await page.screenshot({ path: join(outDir, "viz-ch1-narrow.png") });
  await page.setViewportSize({ width: 1280, height: 800 });

  // Japanese from the saved choice, with the server's default English.
  await page.click("#lang-switch button[data-lang=ja]");
  await page.reload({ waitUntil: "load" });
  check(problems, (await page.title()) === ja["Kolu Visualizer"] && (await page.$eval("html", (h) => h.lang)) === "ja", "the saved choice of Japanese is not used");
  await page.click("#lang-switch button[data-lang=en]");

  // "?prompt=": a prompt of 16 ids (or as close as the tokenizer comes), drawn in chapter 5.
  let words = "Once upon a time there was a little girl named Lily who liked to play in the big green park with her dog".split(" ");
  let longest = null;
  for (; words.length > 1; words.pop()) {
    const a = await page.evaluate((text) => kolu.ctx.part("tokenize", { text }), words.join(" "));
    if (a.ok && a.value.ids.length <= 16) { longest = { text: words.join(" "), n: a.value.ids.length }; break; }
  }
  await page.goto(viz.address + "?prompt=" + encodeURIComponent(longest.text) + "#ch5", { waitUntil: "load" });
  check(problems, (await page.inputValue("#prompt-input")) === longest.text, "?prompt= is not in the prompt field");
  await page.waitForFunction((n) => (document.querySelector("#ch5-views svg.grid-svg") || { querySelectorAll: () => [] }).querySelectorAll("rect.c").length === n,
    (layers + 1) * longest.n, { timeout: 180000 });
  Object.assign(figures, await page.evaluate(() => ({
    lensIds: kolu.ctx.data.tokens.length,
    lensGrid: Math.max(...performance.getEntriesByName("kolu-draw-lens").map((e) => e.duration)),
    ch5Show: Math.max(...performance.getEntriesByName("kolu-show-ch5").map((e) => e.duration)),
  })));

  // "Run again": the rerun is asked for and the page comes back with the new prompt.
  const rerun = page.waitForRequest((r) => r.url().endsWith("/api/rerun") && postOf(r)?.prompt === "The dog found a red ball");
  await page.fill("#prompt-input", "The dog found a red ball");
  await page.click("#run-again");
  await rerun;
  await page.waitForURL(/\?prompt=The%20dog%20found%20a%20red%20ball#ch5$/);
  await page.waitForSelector("#ch5-views svg.grid-svg rect.c", { timeout: 180000 });
  check(problems, (await page.inputValue("#prompt-input")) === "The dog found a red ball", "Run again did not reload with the new prompt");

  await b.violations();
  console.log(`page: ${figures.pageBytes} bytes (bootstrap data ${figures.dataBytes} characters, parsed in ${figures.dataParse.toFixed(2)} ms)`);
  console.log(`chapter 1's frame drawn ${figures.frame.toFixed(0)} ms after navigation (before any block) and painted at ${figures.framePainted.toFixed(0)} ms; first contentful paint at ${figures.firstPaint.toFixed(0)} ms`);
  console.log(`chapter 5 for ${figures.lensIds} ids: lens grid built in ${figures.lensGrid.toFixed(2)} ms, whole chapter drawn in ${figures.ch5Show.toFixed(2)} ms`);
  console.log("screenshots: " + figures.screenshots.join(", "));
});
