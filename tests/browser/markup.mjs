// Markup from the participant is shown as text, in a real browser against a real `viz`: their
// tokenize answers pieces with a tag and its event handler, a closing script tag and U+2028; their
// forward prints the like on stdout and stderr, and both parts' argv carry it. The pieces (in the
// prompt's tokens and in the preview while typing), the failed card's argv, what went wrong and
// the stderr tail show every character as text; no element or handler of theirs is made, nothing
// of theirs runs, and there is no console error or CSP violation.
//
//   node markup.mjs TOOL FAST_PART EXAMPLE_COURSE PARTICIPANT_KOLU OUT_DIR
import { fileURLToPath } from "node:url";
import { join } from "node:path";
import { LADDER, check, run, session } from "./harness.mjs";
import { MARKUP, STDERR, STDOUT } from "./markup_part.mjs";

const [tool, fastPart, exampleCourse, participantKolu, outDir] = process.argv.slice(2);
if (!outDir) {
  console.error("usage: node markup.mjs TOOL FAST_PART EXAMPLE_COURSE PARTICIPANT_KOLU OUT_DIR");
  process.exit(2);
}
const script = fileURLToPath(new URL("./markup_part.mjs", import.meta.url));
const ARGV = ["<img src=x onerror=\"window.__markup='argv'\">", "</script>", "\u2028"];
const manifest = Object.fromEntries(LADDER.map((p) => [p, [fastPart, p]]));
manifest.tokenize = [process.execPath, script, "tokenize", fastPart, ...ARGV];
manifest.forward = [process.execPath, script, "forward", ...ARGV];

// Nothing of theirs became an element, an attribute or a run script.
async function nothingRan(page, problems, where) {
  const made = await page.evaluate(() => ({
    ran: window.__markup,
    elements: [...document.querySelectorAll("img, script")]
      .filter((e) => e.getAttribute("src") === "x" || e.textContent.includes("__markup")).map((e) => e.outerHTML),
    handlers: [...document.querySelectorAll("[onerror]")].map((e) => e.outerHTML),
  }));
  check(problems, made.ran === undefined, where + ": their markup ran: " + made.ran);
  check(problems, made.elements.length === 0 && made.handlers.length === 0, where + ": their markup made elements: " + JSON.stringify(made));
}

await run("browser test of markup from the participant", async (state) => {
  const problems = state.problems;
  const { viz, page, b } = await session(state, outDir, { tool, exampleCourse, participantKolu, fastPart, manifest });
  await page.goto(viz.address, { waitUntil: "load" });
  await page.waitForSelector("#ch1-views .chip .piece", { state: "attached", timeout: 60000 });
  await page.waitForSelector("#ch1-views .card.failed h4", { state: "attached", timeout: 120000 });

  const pieces = await page.$$eval("#ch1-views .chip .piece", (ps) => ps.map((p) => p.textContent));
  for (const m of MARKUP) check(problems, pieces.includes(m), "the piece " + JSON.stringify(m) + " as text among " + JSON.stringify(pieces));

  const card = await page.$eval("#ch1-views .card.failed", (c) => ({
    title: c.querySelector("h4").textContent, pres: [...c.querySelectorAll("pre")].map((p) => p.textContent) }));
  check(problems, card.title.startsWith("forward \u2014 "), "the failed card names " + card.title);
  check(problems, card.pres.includes("$ " + manifest.forward.join(" ")), "the argv as text: " + JSON.stringify(card.pres));
  check(problems, card.pres.some((p) => p.split("\n").includes(STDOUT)), "their stdout as text: " + JSON.stringify(card.pres));
  check(problems, card.pres.includes(STDERR.join("\n")), "their stderr tail as text: " + JSON.stringify(card.pres));
  await nothingRan(page, problems, "chapter 1");
  await page.screenshot({ path: join(outDir, "viz-markup-ch1.png"), fullPage: true });

  // The page's own call: the preview of a prompt being typed.
  await page.fill("#prompt-input", "Once upon a time there");
  await page.waitForSelector(".preview .chip .piece", { state: "attached", timeout: 60000 });
  const preview = await page.$$eval(".preview .chip .piece", (ps) => ps.map((p) => p.textContent));
  for (const m of MARKUP) check(problems, preview.includes(m), "the preview's piece " + JSON.stringify(m) + " among " + JSON.stringify(preview));
  await nothingRan(page, problems, "the preview");
  await b.violations();
});
