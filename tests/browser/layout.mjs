// Every chapter on a narrow screen and on a desktop, in English and Japanese, against a real `viz`
// on the example course with the fast participant and the longest prompt the chapters draw. At
// 390 and 360 pixels the page never scrolls sideways and nothing reaches past the window's edge
// (wide tables and grids scroll inside their own box); at every width no number breaks over two
// lines, no label wraps a character or two per line and chapter 1's flow shows its last stage.
// Saves a full-page screenshot of every chapter at 390 and 1280 pixels in both languages.
//
//   node layout.mjs TOOL FAST_PART EXAMPLE_COURSE PARTICIPANT_KOLU OUT_DIR
import { join } from "node:path";
import { check, run, session } from "./harness.mjs";

const [tool, fastPart, exampleCourse, participantKolu, outDir] = process.argv.slice(2);
if (!outDir) {
  console.error("usage: node layout.mjs TOOL FAST_PART EXAMPLE_COURSE PARTICIPANT_KOLU OUT_DIR");
  process.exit(2);
}
// Sixteen ids with <s>: the widest grids and tables the chapters draw.
const LONG_PROMPT = "Once upon a time, there was a little girl named Lily. She was";
const CHAPTERS = ["ch1", "ch2", "ch3", "ch4", "ch5"];
// What shows that a chapter has drawn its data.
const DRAWN = {
  ch1: '#ch1-views .checkrow[data-check="sample_probe"] .check:not(.none)',
  ch2: '#ch2-views .checkrow[data-check="ch23_row_dot"] .check:not(.none)',
  ch3: '#ch3-views .checkrow[data-check="ffn_net"] .check:not(.none)',
  ch4: '#ch4-views .checkrow[data-check="ch4_checks"] .check:not(.none)',
  ch5: "#ch5-views svg.grid-svg rect.c",
};

// Runs in the page: what reaches past the window's edge outside a box that scrolls or clips on its
// own, numbers broken over lines, and texts wrapped a character or two per line.
function measure() {
  const width = window.innerWidth;
  const clips = (node) => {
    for (let p = node.parentElement; p && p !== document.body; p = p.parentElement) {
      const s = getComputedStyle(p);
      if (s.overflowX !== "visible" || s.position === "fixed") return true;
    }
    return false;
  };
  const name = (n) => n.tagName.toLowerCase() + (n.id ? "#" + n.id : "") +
    (typeof n.className === "string" && n.className ? "." + n.className.trim().split(/\s+/).join(".") : "");
  const path = (n) => { const out = []; for (; n && n !== document.body && out.length < 4; n = n.parentElement) out.unshift(name(n)); return out.join(" > "); };
  const roots = [document.querySelector("header.top"), document.getElementById("progress"),
    document.querySelector("section.chapter:not([hidden])"), document.getElementById("calllog")];
  const wide = [];
  for (const root of roots) {
    for (const node of [root, ...root.querySelectorAll("*")]) {
      const r = node.getBoundingClientRect();
      if (!r.width || (r.right <= width + 1 && r.left >= -1)) continue;
      if (clips(node)) continue;
      wide.push(path(node) + " [" + Math.round(r.left) + ", " + Math.round(r.right) + "]");
    }
  }
  // Lines of a text node's words (white space at either end left out): the distinct tops of
  // their boxes.
  const lines = (text) => {
    const s = text.textContent;
    const range = document.createRange();
    range.setStart(text, s.length - s.trimStart().length);
    range.setEnd(text, s.trimEnd().length);
    return new Set([...range.getClientRects()].filter((b) => b.width > 0).map((b) => Math.round(b.top))).size;
  };
  const broken = [];
  const narrow = [];
  for (const root of roots) {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let text = walker.nextNode(); text; text = walker.nextNode()) {
      const parent = text.parentElement;
      if (!parent || parent.closest("svg, pre, [hidden], .tree") || !parent.offsetParent) continue;
      const words = text.textContent.trim();
      if (words.length < 2) continue;
      const n = lines(text);
      if (n < 2) continue;
      if (/^[-+\u2212]?[\d.,]+(e[-+]?\d+)?%?$/i.test(words)) broken.push(path(parent) + " " + JSON.stringify(words));
      else if (words.length / n < 3.5) narrow.push(path(parent) + " " + JSON.stringify(words) + " on " + n + " lines");
    }
  }
  const root = document.scrollingElement;
  return { scrollWidth: root.scrollWidth, innerWidth: width, wide: wide.slice(0, 12), broken: broken.slice(0, 12), narrow: narrow.slice(0, 12) };
}

await run("browser test of the layout", async (state) => {
  const problems = state.problems;
  const shots = [];
  const { viz, b, page } = await session(state, outDir, { tool, exampleCourse, participantKolu, fastPart });
  const url = viz.address + "?prompt=" + encodeURIComponent(LONG_PROMPT);

  for (const width of [390, 360, 1280]) {
    // The window has its size before the page draws, as on a phone.
    await page.setViewportSize({ width, height: 800 });
    await page.goto(url + "#ch1", { waitUntil: "load" });
    for (const lang of ["en", "ja"]) {
      await page.click(`#lang-switch button[data-lang=${lang}]`);
      for (const ch of CHAPTERS) {
        await page.click(`a.tab[data-ch=${ch}]`);
        await page.waitForSelector(DRAWN[ch], { timeout: 240000 });
        await page.waitForFunction(() => !document.querySelector("#progress .prog:not(.done)"), null, { timeout: 240000 });
        await page.evaluate(() => document.fonts.ready);
        await page.mouse.move(0, 0);
        if (ch === "ch1" && lang === "en" && width === 1280) {
          // Their forward does the attention and feed-forward itself: the flow says so.
          const stages = await page.$$eval("#ch1-views .stage", (ss) => ss.map((s) => [...s.children].map((c) => c.textContent).join(" | ")));
          check(problems, stages.some((x) => x === "attention | mha | done inside your forward") && !stages.some((x) => x.includes("no calls yet")),
            "the flow's stages: " + JSON.stringify(stages));
        }
        if (ch === "ch1") {
          // The flow's last stage (sample) in sight, not behind its box's scroll.
          const cut = await page.$eval("#ch1-views .view > .flow", (f) => f.lastElementChild.getBoundingClientRect().right - f.getBoundingClientRect().right);
          check(problems, cut <= 1, `the flow's last stage at ${width} px in ${lang} is cut by ${cut} px`);
        }
        const m = await page.evaluate(measure);
        const where = `${ch} at ${width} px in ${lang}`;
        if (width < 1000) {
          check(problems, m.scrollWidth <= m.innerWidth, `${where}: the page is ${m.scrollWidth} px wide`);
          check(problems, !m.wide.length, `${where}: past the window's edge: ${m.wide.join("; ")}`);
        }
        check(problems, !m.broken.length, `${where}: numbers broken over lines: ${m.broken.join("; ")}`);
        check(problems, !m.narrow.length, `${where}: texts wrapped a character or two per line: ${m.narrow.join("; ")}`);
        if (width !== 360) {
          const name = `viz-layout-${ch}-${lang}-${width}.png`;
          await page.evaluate(() => window.scrollTo(0, 0));
          await page.screenshot({ path: join(outDir, name), fullPage: true });
          shots.push(name);
        }
      }
    }
  }
  await b.violations();
  console.log("screenshots in " + outDir + ": " + shots.join(", "));
});
