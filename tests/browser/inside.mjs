// Chapters 2, 3 and 4 in a real browser against a real `viz` on the example course:
// - the fast participant: each chapter draws with data and every verify chip passes; the 3-D view
//   turns on drag (its frame times measured over 2,000 grey points); the layer and head selectors
//   redraw the attention views; chapter 4's draw time for a 16-id prompt is measured; Japanese;
// - a participant whose rope rotates halves: chapter 4's checks fail, and the chip names the
//   comparisons that failed;
// - a participant whose ffn answers short rows: its card shows in chapter 3 and nowhere else.
// No console error, no CSP violation, no failed request. Saves screenshots of the three chapters
// in English and Japanese and prints the timings.
//
//   node inside.mjs TOOL FAST_PART EXAMPLE_COURSE PARTICIPANT_KOLU OUT_DIR
import { join } from "node:path";
import { LADDER, check, run, session, japanese } from "./harness.mjs";

const [tool, fastPart, exampleCourse, participantKolu, outDir] = process.argv.slice(2);
if (!outDir) {
  console.error("usage: node inside.mjs TOOL FAST_PART EXAMPLE_COURSE PARTICIPANT_KOLU OUT_DIR");
  process.exit(2);
}
const ja = japanese();
const fast = (variants = {}) => Object.fromEntries(LADDER.map((p) => [p, [fastPart, p, ...(variants[p] || [])]]));
// Sixteen ids with <s>: the longest prompt the chapters draw.
const LONG_PROMPT = "Once upon a time, there was a little girl named Lily. She was";
const CHIPS = {
  ch2: ["ch21_causal", "ch22_tying", "ch22_pick_rank1", "ch23_row_dot"],
  ch3: ["block3_rebuilt", "ffn_rebuilt", "ffn_net"],
  ch4: ["rope_turns", "attention_probe", "mha_merge", "ch4_checks"],
};
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[Math.floor(s.length / 2)] : NaN; };
const pct = (xs, q) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[Math.min(s.length - 1, Math.floor(q * s.length))] : NaN; };

async function chips(page, ch) {
  const sel = CHIPS[ch].map((name) => `#${ch}-views .checkrow[data-check="${name}"] .check:not(.none)`).join(", ");
  await page.waitForFunction((n) => document.querySelectorAll(n.sel).length === n.count, { sel, count: CHIPS[ch].length }, { timeout: 240000 });
  return page.$$eval(`#${ch}-views .checkrow`, (rows) => rows.map((r) => ({ name: r.dataset.check, cls: r.querySelector(".check").className, why: r.querySelector(".why").textContent })));
}

await run("browser test of chapters 2, 3 and 4", async (state) => {
  const problems = state.problems;
  const figures = { screenshots: [] };
  // The whole chapter, and each of its views on its own (easier to look at).
  const shot = async (page, name) => {
    await page.evaluate(() => document.fonts.ready);
    await page.mouse.move(0, 0);
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: join(outDir, name), fullPage: true });
    figures.screenshots.push(join(outDir, name));
    const views = await page.$$("section.chapter:not([hidden]) .with-src");
    await page.addStyleTag({ content: "header.top { position: static !important; }" });
    for (let i = 0; i < views.length; i++) await views[i].screenshot({ path: join(outDir, name.replace(".png", "-" + (i + 1) + ".png")) });
    await page.evaluate(() => { for (const s of document.querySelectorAll("style")) if (s.textContent.startsWith("header.top { position: static")) s.remove(); });
  };

  {
    const { viz, b, page } = await session(state, outDir, { tool, exampleCourse, participantKolu, fastPart });
    await page.goto(viz.address + "?prompt=" + encodeURIComponent(LONG_PROMPT) + "#ch2", { waitUntil: "load" });

    // Chapter 2: its checks, the table grid, the 3-D view, the nine rows.
    const c2 = await chips(page, "ch2");
    check(problems, c2.map((c) => c.name + " " + c.cls).join() === CHIPS.ch2.map((n) => n + " check pass").join(), "chapter 2's checks: " + JSON.stringify(c2));
    const d2 = await page.evaluate(() => {
      const d = kolu.ctx.data;
      return { rows: d.ch21.rows.length, positions: d.ch21.positions.length, cloud: d.ch22.cloud.xyz.length, path: d.ch22.steps[0].path.length, tokens: d.tokens.length };
    });
    figures.ids = d2.tokens;
    check(problems, d2.tokens === 16, "the long prompt has " + d2.tokens + " ids, not 16");
    const cells = await page.$$eval("#ch2-views svg.grid-svg", (gs) => gs.map((g) => g.querySelectorAll("rect.c").length));
    check(problems, cells[0] === d2.rows * d2.positions, "2.1's grid has " + cells[0] + " cells for " + d2.rows + " rows x " + d2.positions + " positions");
    const strips = await page.$$eval("#ch2-views .strips canvas", (cs) => cs.length);
    check(problems, strips === 1 + 9 + d2.tokens, "chapter 2 draws " + strips + " strips: h, 9 rows and the prompt's rows expected");
    check(problems, d2.cloud === 2000 && d2.path === 8, "the 3-D view's data: " + JSON.stringify(d2));

    // The 3-D view turns on drag; each frame's drawing is timed while dragging.
    const canvas = await page.$("#ch2-views canvas.scatter3d");
    await canvas.scrollIntoViewIfNeeded();
    const box = await canvas.boundingBox();
    const before = await page.evaluate(() => {
      performance.clearMeasures("kolu-3d-frame");
      const c = document.querySelector("#ch2-views canvas.scatter3d");
      return { yaw: c.parentNode.view.yaw, pitch: c.parentNode.view.pitch, image: c.toDataURL() };
    });
    await page.evaluate(() => {
      window.__frames = [];
      const tick = (t) => { window.__frames.push(t); if (window.__frames.length < 400) requestAnimationFrame(tick); };
      requestAnimationFrame(tick);
    });
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    for (let i = 1; i <= 90; i++) {
      await page.mouse.move(box.x + box.width / 2 + 2 * i, box.y + box.height / 2 + (i % 30) - 15);
      await page.waitForTimeout(16);
    }
    await page.mouse.up();
    await page.waitForTimeout(100);
    const after = await page.evaluate(() => {
      const c = document.querySelector("#ch2-views canvas.scatter3d");
      const frames = window.__frames;
      const gaps = frames.slice(1).map((t, i) => t - frames[i]);
      return { yaw: c.parentNode.view.yaw, pitch: c.parentNode.view.pitch, image: c.toDataURL(),
        draws: performance.getEntriesByName("kolu-3d-frame").map((e) => e.duration), gaps };
    });
    check(problems, Math.abs(after.yaw - before.yaw) > 1 && after.image !== before.image, "the 3-D view did not turn on drag: " + before.yaw + " -> " + after.yaw);
    check(problems, after.draws.length >= 30, "only " + after.draws.length + " frames drawn while dragging");
    figures.frameDrawMs = { n: after.draws.length, median: median(after.draws), p95: pct(after.draws, 0.95), max: Math.max(...after.draws) };
    figures.frameGapMs = { median: median(after.gaps), p95: pct(after.gaps, 0.95) };
    // A point of the path shows its stage on hover.
    await page.click("#ch2-views .scatter3d-bar button");
    await shot(page, "viz-ch2-en.png");

    // Chapter 3: checks, the network (8 inputs, 9 units, 8 outputs), a row per position with
    // provenance on hover.
    await page.click("a.tab[data-ch=ch3]");
    const c3 = await chips(page, "ch3");
    check(problems, c3.map((c) => c.name + " " + c.cls).join() === CHIPS.ch3.map((n) => n + " check pass").join(), "chapter 3's checks: " + JSON.stringify(c3));
    const units = await page.$$eval("#ch3-views svg.network g.unit", (gs) => gs.length);
    check(problems, units === 25, "the network has " + units + " units, not 8 + 9 + 8");
    const kinds = await page.$$eval("#ch3-views svg.network g.unit", (gs) => gs.map((g) => g.getAttribute("class")).join(" "));
    check(problems, (kinds.match(/\btop\b/g) || []).length === 5 && (kinds.match(/\bneg\b/g) || []).length === 2, "unit kinds: " + kinds);
    const edges = await page.$$eval("#ch3-views svg.network line", (ls) => ls.map((l) => l.getAttribute("stroke-width")).join());
    await page.selectOption("#ch3-views .netbar select", "w3");
    const edges3 = await page.$$eval("#ch3-views svg.network line", (ls) => ls.map((l) => l.getAttribute("stroke-width")).join());
    check(problems, edges !== edges3, "the w1 / w3 choice did not redraw the network's edges");
    const posRows = await page.$$eval("#ch3-views table.pos tr", (trs) => trs.length - 2);
    check(problems, posRows === d2.tokens, "3.3 has " + posRows + " rows for " + d2.tokens + " positions");
    await page.hover("#ch3-views table.pos tr:nth-child(3) td.v");
    const tip = await page.$eval("#tip", (t) => (t.hidden ? "" : t.textContent));
    check(problems, tip.includes("your mha on your rmsnorm(rms_att) rows"), "3.3's hover does not say where the number came from: " + JSON.stringify(tip));
    await shot(page, "viz-ch3-en.png");

    // Chapter 4: checks; its draw time for 16 ids; the selectors redraw.
    await page.click("a.tab[data-ch=ch4]");
    const c4 = await chips(page, "ch4");
    check(problems, c4.map((c) => c.name + " " + c.cls).join() === CHIPS.ch4.map((n) => n + " check pass").join(), "chapter 4's checks: " + JSON.stringify(c4));
    const draws = await page.evaluate(() => performance.getEntriesByName("kolu-draw-ch4").map((e) => e.duration));
    figures.ch4DrawMs = draws[0];
    const ropeRows = await page.$$eval("#ch4-views table.chk tr[data-check]", (trs) => trs.map((tr) => tr.dataset.check + " " + tr.lastChild.className));
    // Rows for information show their value and "info", never a verdict.
    const info = new Set(["turn_rule_angle", "turn_rule_length"]);
    check(problems, ropeRows.length === 17 && ropeRows.every((r) => r.endsWith(info.has(r.split(" ")[0]) ? " info" : " pass")),
      "chapter 4's check tables: " + JSON.stringify(ropeRows));
    const weights = () => page.$eval("#ch4-views svg.grid-svg", (g) => [...g.querySelectorAll("text.cell")].map((x) => x.textContent).join(" "));
    const heading = () => page.$eval("#ch4-views h3:nth-of-type(2)", (h) => h.textContent);
    const w0 = await weights();
    await page.selectOption("#ch4-head", "2");
    const w1 = await weights();
    check(problems, w1 !== w0 && (await heading()).includes("head 2"), "the head selector did not redraw: " + (await heading()));
    await page.selectOption("#ch4-layer", "3");
    const w2 = await weights();
    check(problems, w2 !== w1 && (await heading()).includes("Layer 3"), "the layer selector did not redraw: " + (await heading()));
    const redraws = await page.evaluate(() => performance.getEntriesByName("kolu-draw-ch4").map((e) => e.duration));
    figures.ch4RedrawMs = redraws.slice(1);
    await page.selectOption("#ch4-layer", "0");
    await page.selectOption("#ch4-head", "4");
    await shot(page, "viz-ch4-en.png");

    // Japanese: every chapter's headings and chips come from the catalog.
    await page.click("#lang-switch button[data-lang=ja]");
    for (const [ch, label] of [["ch4", "every check of the chapter"], ["ch3", "the drawn network gives back gate and up"], ["ch2", "row · last = your logit"]]) {
      await page.click(`a.tab[data-ch=${ch}]`);
      const words = await page.$$eval(`#${ch}-views .checkrow .check`, (cs) => cs.map((c) => c.textContent.slice(2)));
      check(problems, words.includes(ja[label]), ch + "'s chips in Japanese: " + words);
      await shot(page, `viz-${ch}-ja.png`);
    }
    await b.violations();
  }

  // A rope that rotates halves: the chapter's checks fail; rope's chip comes first and says which
  // test to run; the rows for information show their (large) values without a verdict.
  {
    const { viz, b, page } = await session(state, outDir, { tool, exampleCourse, participantKolu, fastPart, manifest: fast({ rope: ["rotate-half"] }) });
    await page.goto(viz.address + "#ch4", { waitUntil: "load" });
    const c4 = await chips(page, "ch4");
    check(problems, c4[0].name === "rope_turns" && c4[0].cls === "check fail" && c4[0].why.includes("transformer-kolu test rope"),
      "the first chip under a wrong rope: " + JSON.stringify(c4[0]));
    const infoRows = await page.$$eval("#ch4-views table.chk tr[data-check^=turn_rule_a], #ch4-views table.chk tr[data-check^=turn_rule_l]",
      (trs) => trs.map((tr) => ({ name: tr.dataset.check, value: Number(tr.querySelector("td.v").textContent), verdict: tr.lastChild.className + " " + tr.lastChild.textContent })));
    check(problems, infoRows.length === 2 && infoRows.every((r) => r.verdict === "info info") && infoRows[0].value > 1,
      "the rows for information under a wrong rope: " + JSON.stringify(infoRows));
    const all = c4.find((c) => c.name === "ch4_checks") || {};
    check(problems, all.cls === "check fail", "a rope rotating halves leaves ch4_checks " + all.cls);
    check(problems, /^Failed: .*app_rotation_vs_rope/.test(all.why) && all.why.includes("turn_rule_vs_probed"), "the chip does not name the failed comparisons: " + all.why);
    const failed = await page.$$eval("#ch4-views table.chk tr[data-check] td.fail", (tds) => tds.map((td) => td.parentNode.dataset.check));
    check(problems, failed.includes("turn_rule_vs_probed") && failed.includes("app_rotation_vs_rope"), "failed rows: " + failed);
    await shot(page, "viz-ch4-rotate-half.png");
    const unstick = await page.addStyleTag({ content: "header.top { position: static !important; }" });
    for (const lang of ["en", "ja"]) {
      await page.click(`#lang-switch button[data-lang=${lang}]`);
      for (const width of [390, 1280]) {
        await page.setViewportSize({ width, height: 900 });
        await page.evaluate(() => document.fonts.ready);
        await page.$eval("#ch4-views .checks", (n) => n.scrollIntoView());
        await page.screenshot({ path: join(outDir, `viz-ch4-rotate-half-checks-${lang}-${width}.png`) });
        await page.$eval("#ch4-views table.chk tr[data-check=turn_rule_angle]", (n) => n.scrollIntoView({ block: "center" }));
        await page.screenshot({ path: join(outDir, `viz-ch4-rotate-half-rope-${lang}-${width}.png`) });
      }
    }
    await unstick.evaluate((style) => style.remove());
    await page.setViewportSize({ width: 1280, height: 800 });
    await b.violations();
  }

  // An ffn answering short rows: chapter 3 shows its card; chapters 2 and 4 draw.
  {
    const { viz, b, page } = await session(state, outDir, { tool, exampleCourse, participantKolu, fastPart, manifest: fast({ ffn: ["short"] }) });
    await page.goto(viz.address + "#ch3", { waitUntil: "load" });
    await page.waitForSelector("#ch3-views .card.failed h4", { timeout: 120000 });
    const title = await page.$eval("#ch3-views .card.failed h4", (h) => h.textContent);
    check(problems, title.startsWith("ffn \u2014 ") && title.includes("287"), "chapter 3's card names " + title);
    await shot(page, "viz-ch3-broken-ffn.png");
    for (const ch of ["ch2", "ch4"]) {
      await page.click(`a.tab[data-ch=${ch}]`);
      const c = await chips(page, ch);
      check(problems, c.every((x) => x.cls === "check pass"), ch + " with a short ffn: " + JSON.stringify(c));
      check(problems, (await page.$$(`#${ch}-views .card.failed`)).length === 0, ch + " shows a failed card for the ffn");
    }
    await b.violations();
  }

  console.log("figures: " + JSON.stringify(figures));
});
