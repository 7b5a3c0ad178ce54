// Chapters 1 and 5 in a real browser with the example Python participant running every part:
// both draw with data, every check of chapter 1 passes, no console error, no CSP violation, no
// failed request.
//
//   node python.mjs TOOL EXAMPLE_COURSE PARTICIPANT_KOLU OUT_DIR
import { join } from "node:path";
import { check, run, session } from "./harness.mjs";

const [tool, exampleCourse, participantKolu, outDir] = process.argv.slice(2);
if (!outDir) {
  console.error("usage: node python.mjs TOOL EXAMPLE_COURSE PARTICIPANT_KOLU OUT_DIR");
  process.exit(2);
}

await run("browser test with the Python participant", async (state) => {
  const problems = state.problems;
  const { viz, b, page } = await session(state, outDir, { tool, exampleCourse, participantKolu, manifest: "as-is" });
  await page.goto(viz.address, { waitUntil: "load" });
  await page.waitForSelector('#ch1-views .checkrow[data-check="sample_probe"] .check:not(.none)', { timeout: 400000 });
  const chips = await page.$$eval("#ch1-views .checkrow .check", (cs) => cs.map((c) => c.className));
  check(problems, chips.length === 4 && chips.every((c) => c === "check pass"), "chapter 1's checks: " + chips);
  check(problems, (await page.$$("#ch1-views .story .w")).length > 0 && (await page.$$("#ch1-views .bars")).length > 0, "chapter 1 drew no story or bars");
  await page.click("a.tab[data-ch=ch5]");
  await page.waitForSelector("#ch5-views svg.grid-svg rect.c", { timeout: 400000 });
  check(problems, (await page.$$("#ch5-views .card.failed")).length === 0, "chapter 5 failed");
  await page.screenshot({ path: join(outDir, "viz-ch5-python.png"), fullPage: true });
  await b.violations();
});
