// A participant part whose words carry markup, for markup.mjs:
//   node markup_part.mjs tokenize FAST_PART ...  fast_part's tokenize, its pieces replaced by MARKUP
//   node markup_part.mjs forward ...             markup on stdout (not JSON) and on stderr, status 0
// Arguments after these are ignored: they carry markup into the argv the page shows.
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

export const MARKUP = ["<img src=x onerror=\"window.__markup='piece'\">", "</script><script>window.__markup='script'</script>",
  "a\u2028b"];
export const STDOUT = "<img src=x onerror=\"window.__markup='stdout'\"></script>\u2028<b>bold</b>";
export const STDERR = ["<img src=x onerror=\"window.__markup='stderr'\">", "</script><script>window.__markup='stderr'</script>",
  "line\u2028separated"];

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const [role, fastPart] = process.argv.slice(2);
  if (role === "tokenize") {
    const ran = spawnSync(fastPart, ["tokenize"], { input: readFileSync(0) });
    const answer = JSON.parse(ran.stdout.toString());
    for (let i = 1; i < answer.pieces.length; i++) answer.pieces[i] = MARKUP[(i - 1) % MARKUP.length];
    process.stdout.write(JSON.stringify(answer) + "\n");
  } else {
    process.stdout.write(STDOUT + "\n");
    process.stderr.write(STDERR.join("\n") + "\n");
  }
}
