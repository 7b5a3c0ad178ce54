// The page at run time: its data and language, the API calls, the blocks and their progress, the
// call log, the shared views, the chapter frame and the banners.
//
// Where the page's parts live (under src/viz/assets; page assembly splices them into one document):
//   app.html           the skeleton: the styles every chapter shares (.lede, .facts, the charts,
//                      the check chips), header and tabs, banners, one slot per chapter, the data
//                      elements, then a marker per script below, in the order they run
//   js/blocks.js       PAGE_BLOCKS: the blocks each chapter asks for, what follows what, whose call
//                      totals count; plain JSON, held to the server's block table by a C++ test
//   js/logic.js        koluLogic: what the page computes without drawing (lookup, format, plural,
//                      the 503 retry, the block stream, absorbBlock, decodePacked, rank, turn3d,
//                      judgeCheck, num, clip, maxAbs ...)
//   js/i18n.js         koluText: the catalogs, the language shown, t / tf / tn
//   js/draw.js         koluDraw: el, svg, fmt, colour, tip, hover, and draw.colourStrip, heatGrid,
//                      barList, lineChart, scatter3d, network, legend
//   js/app.js          kolu (this file): state, API, blocks, progress, call log, banners; shared
//                      views (failCard, waiting, sec, blockReady, tree, checkList, checksView,
//                      sourcePanel, withSource, tokenChips, probabilityBars, plainBlocks); the
//                      chapter frame and `ctx`, everything a chapter draws with
//   chapters/chN.html  one chapter: its styles (#chapN ...), its section with the box chN-views,
//                      and its script (registerChapter({id, init, draw}), its checkChips):
//                      ch1 tokens, flow, next piece, try it live, 1.1 greedy story, checks;
//                      ch2 2.1 one table in and out, 2.2 embedding space, 2.3 linear, prompt rows;
//                      ch3 3.1 RMSNorm, 3.2 the ffn as a network, 3.3 after attention;
//                      ch4 4.1 who reads whom, 4.2 the chapter's checks, 4.3 rope;
//                      ch5 5.1 logit lens, your forward on each prefix
//   i18n/ja/*.json     Japanese catalogs: app.json for the skeleton and js/, chN.json per chapter
// The js/ files are ES modules that node's tests import; the page runs them as classic scripts
// (viz/page/assembly.hpp, inline_script, says how).
import { PAGE_BLOCKS } from "./blocks.js";
import { koluLogic } from "./logic.js";
import { koluText } from "./i18n.js";
import { koluDraw } from "./draw.js";

export const kolu = (() => {
  const L = koluLogic;
  const readJson = (id, name) => {
    performance.mark(name + "-start");
    let value = {};
    try { value = JSON.parse(document.getElementById(id).textContent); } catch (e) { console.warn(id + ": " + e); }
    performance.measure(name, name + "-start");
    return value;
  };
  const data = readJson("kolu-data", "kolu-data-parse");
  const i18n = koluText.state;  // the catalogs and the language shown
  i18n.catalogs = readJson("kolu-i18n", "kolu-i18n-parse");
  const offered = window.koluOfferedLangs || ["en"];
  i18n.lang = document.documentElement.lang || "en";
  const base = L.apiBase(location.pathname);
  data.prompt = L.promptFromQuery(location.search, data.prompt || "");
  let stale = false;

  const { t, tf, tn } = koluText;
  const { el, svg, fmt, colour, tip, hover, draw } = koluDraw;

  // ---- language --------------------------------------------------------------------------
  function translate(root) {
    for (const node of root.querySelectorAll("[data-i18n]")) {
      if (!node.hasAttribute("data-en")) node.setAttribute("data-en", node.textContent.trim());
      node.textContent = t(node.getAttribute("data-en"), node.getAttribute("data-i18n") || undefined);  // ids from the caller
    }
    for (const node of root.querySelectorAll("[data-i18n-attr]")) {
      for (const attr of node.getAttribute("data-i18n-attr").split(/\s+/).filter(Boolean)) {
        const keep = "data-en-" + attr;
        if (!node.hasAttribute(keep)) node.setAttribute(keep, node.getAttribute(attr) || "");
        node.setAttribute(attr, t(node.getAttribute(keep)));  // ids from the caller
      }
    }
  }
  function setLang(next) {
    if (!offered.includes(next)) return;
    i18n.lang = next;
    document.documentElement.lang = next;
    try { window.localStorage.setItem("kolu-viz.lang", next); } catch (e) { /* ignored */ }
    applyLang();
    for (const entry of chapters.values()) if (entry.started) redraw(entry);
  }
  function applyLang() {
    document.title = t("Kolu Visualizer");
    translate(document.body);
    for (const b of document.querySelectorAll("#lang-switch button")) {
      b.setAttribute("aria-pressed", String(b.dataset.lang === i18n.lang));
      b.hidden = !offered.includes(b.dataset.lang);
    }
    document.getElementById("prompt-input").setAttribute("aria-label", t("Prompt"));
    showCount();
    showBuildBanner();
    for (const [name, row] of progressRows) row.querySelector(".name").textContent = name;
  }

  // ---- API -------------------------------------------------------------------------------
  const sleep = (s) => new Promise((resolve) => setTimeout(resolve, s * 1000));
  function markStale() {
    if (stale) return;
    stale = true;
    document.getElementById("stale-banner").hidden = false;
    // What failed on the page's side since is the change, not a fault: drawn again, it says so.
    for (const entry of chapters.values()) if (entry.started) redraw(entry);
  }
  // Whether the server now serves a newer page than this one (the session answer's version); a
  // newer one makes this page stale. The session route also looks at the code (at most once a
  // second), so asking it is enough to notice an edit.
  let checking = null;
  function checkVersion() {
    if (stale || data.version === undefined) return Promise.resolve();
    if (!checking) {
      checking = apiGet("session")
        .then((session) => { if (session && Number.isInteger(session.version) && session.version !== data.version) markStale(); })
        .catch(() => { /* asked again at the next tick */ })
        .finally(() => { checking = null; });
    }
    return checking;
  }
  // An open page left alone still learns of an edit: while it is shown it asks every second.
  function watchVersion() {
    setInterval(() => { if (document.visibilityState === "visible") checkVersion(); }, 1000);
    document.addEventListener("visibilitychange", () => { if (document.visibilityState === "visible") checkVersion(); });
  }
  // Every POST: one body text, JSON content type, no caching; 503 is retried; 409 marks the page stale.
  async function apiPost(path, body) {
    const text = JSON.stringify(body);
    const answer = await L.sendWithRetry(async () => {
      const response = await fetch(base + path, {
        method: "POST", cache: "no-store", headers: { "Content-Type": "application/json" }, body: text,
      });
      return { status: response.status, retryAfter: response.headers.get("Retry-After"), response };
    }, sleep);
    if (answer.status === 409) {
      markStale();
      throw new Error(t("your code changed after this page was made: reload it"));
    }
    return answer.response;
  }
  async function apiGet(path) {
    const response = await fetch(base + path, { cache: "no-store" });
    return response.json();
  }

  // A live call of one of their parts: the answer object {ok, value | error, ms, argv, ...}; a
  // refused or unreadable answer comes back as a failed answer charged to the page itself.
  async function part(name, request) {
    let answer;
    try {
      const response = await apiPost("part/" + name, { prompt: data.prompt, version: data.version, request });
      answer = await response.json();
      if (!answer || typeof answer !== "object") throw new Error(response.status + " " + response.statusText);
    } catch (e) {
      answer = { ok: false, part: name, error: { part: "app", argv: [], status: String(e.message || e), stderr_tail: [] } };
    }
    if (!answer.ok && answer.error && answer.error.part === "app") await checkVersion();  // a run dropped by an edit
    return answer;
  }

  // ---- blocks and progress ---------------------------------------------------------------
  const blocks = new Map();  // name -> promise of the envelope, asked once per page
  const progressRows = new Map();
  let running = 0;
  function progressRow(name) {
    const row = el("div", { class: "prog", id: "prog-" + name },
      el("span", { class: "name", text: name }), el("div", { class: "bar" }, el("i")), el("span", { class: "what", text: t("waiting…") }));
    document.getElementById("progress").append(row);
    progressRows.set(name, row);
    return row;
  }
  function showProgress(row, p) {
    const done = Number(p.done) || 0;
    const expected = Number(p.expected) || 0;
    row.querySelector("i").style.width = expected > 0 ? Math.min(100, (100 * done) / expected) + "%" : "0%";
    // The calls say why a block takes long: each starts one of their programs.
    const left = L.secondsLeft(done, expected, Number(p.ms) || 0);
    row.querySelector(".what").textContent = tf("{0} of {1} calls to your programs", [done, expected]) + " \u00b7 " + (p.part || "\u2026") +
      " \u00b7 " + ((Number(p.ms) || 0) / 1000).toFixed(1) + " s" + (left === null ? "" : " \u00b7 " + tf("about {0} s left", [Math.ceil(left)]));
  }
  async function* textChunks(response) {
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      yield decoder.decode(value, { stream: true });
    }
    const tail = decoder.decode();
    if (tail) yield tail;
  }
  function block(name) {
    if (!blocks.has(name)) {
      blocks.set(name, (async () => {
        const row = progressRow(name);
        running++;
        pollCalls();
        try {
          const response = await apiPost("block/" + name, { prompt: data.prompt, version: data.version });
          if (!response.ok) throw new Error(response.status + " " + response.statusText);
          const envelope = await L.readBlockStream(textChunks(response), name, (p) => showProgress(row, p), t);
          L.absorbBlock(data, envelope);
          if (!envelope.ok && envelope.error && envelope.error.part === "app") await checkVersion();  // a run dropped by an edit
          return envelope;
        } catch (e) {
          await checkVersion();
          return { name, ok: false, error: { part: "app", argv: [], status: String(e.message || e), stderr_tail: [] } };
        } finally {
          running--;
          row.classList.add("done");
          pollCalls();
        }
      })());
    }
    return blocks.get(name);
  }

  // ---- call log --------------------------------------------------------------------------
  let nextCall = 0;
  let polling = false;
  let pollAgain = false;
  let callCount = 0;
  // Polls while blocks run, and once more after a request to poll came in during a poll, so the
  // calls of a block that just ended are never missed.
  async function pollCalls() {
    if (polling) { pollAgain = true; return; }
    polling = true;
    try {
      do {
        pollAgain = false;
        const answer = await apiGet("calls?since=" + nextCall);
        const body = document.getElementById("calllog-body");
        for (const c of answer.calls || []) {
          callCount++;
          body.prepend(el("tr", { class: c.ok ? "" : "bad" }, el("td", { text: c.seq }), el("td", { text: c.part }),
            el("td", { text: c.via }), el("td", { text: c.ms }), el("td", { text: c.cached ? "\u2713" : "" }),
            el("td", { text: c.ok ? "\u2713" : "\u2717" })));
        }
        while (body.childNodes.length > 2000) body.lastChild.remove();
        // Calls the server's log let go of before they were fetched still count as made.
        if (typeof answer.dropped === "number") callCount += answer.dropped;
        nextCall = Number(answer.next) || nextCall;
        document.getElementById("calllog-count").textContent = "(" + callCount + ")";
        if (running > 0) await sleep(0.5);
      } while (running > 0 || pollAgain);
    } catch (e) {
      /* the log is informative only */
    } finally {
      polling = false;
    }
  }

  // ---- shared views ----------------------------------------------------------------------
  // A failed block: the part charged, its argv, its status, the tail of its stderr, the views it
  // leaves empty. Never a blank area without a reason.
  function failCard(envelope, leaves) {
    const error = (envelope && envelope.error) || {};
    const status = String(error.status || "");
    // On a stale page a failure charged to the page itself comes from the change (a refused call,
    // a dropped run): not a fault to show.
    if (stale && (error.part || "app") === "app") {
      return el("p", { class: "note stale-note", role: "status", text: t("Not drawn: your code changed after this page was made. Reload to run the new code.") });
    }
    return el("div", { class: "card failed", role: "status" },
      el("h4", { text: L.failureLine(error) }),
      envelope && envelope.after ? el("p", { text: tf("waited for the {0} block, which did not finish", [envelope.after]) }) : null,
      Array.isArray(error.argv) && error.argv.length ? [el("div", { class: "lbl", text: t("how it was started") }), el("pre", { text: "$ " + error.argv.join(" ") })] : null,
      status.includes("\n") ? [el("div", { class: "lbl", text: t("what went wrong") }), el("pre", { text: status })] : null,
      Array.isArray(error.stderr_tail) && error.stderr_tail.length
        ? [el("div", { class: "lbl", text: t("the end of its stderr") }), el("pre", { class: "stderr", text: error.stderr_tail.join("\n") })] : null,
      leaves ? el("p", { class: "muted", text: tf("Left empty: {0}", [leaves]) }) : null);
  }
  // Draws a chapter's views with `fn`; a fault says so in `out` instead of leaving it blank.
  function safely(out, fn) {
    try {
      fn();
    } catch (e) {
      console.warn(e);
      out.append(el("div", { class: "card failed" },
        el("h4", { text: tf("the page could not draw this chapter's data: {0}", [String((e && e.message) || e)]) })));
    }
  }
  function waiting(what) {
    return el("p", { class: "waiting", text: tf("Waiting for {0}…", [what]) });
  }
  // A chapter's section heading: its number (none when empty), then its title.
  function sec(n, title) {
    return el("h3", {}, n ? el("span", { class: "sec", text: n }) : null, title);
  }
  // Whether a chapter's own block has arrived without error; if not, `out` says why (waiting for
  // `what`, or the failure card naming the views it `leaves` empty) above the code of `parts`.
  function blockReady(out, envelope, what, leaves, parts) {
    if (envelope && envelope.ok) return true;
    out.append(envelope ? failCard(envelope, leaves) : waiting(what), sourcePanel(parts));
    return false;
  }
  // A JSON value drawn plainly as a collapsible tree (text only).
  function tree(value, label) {
    if (value !== null && typeof value === "object") {
      const entries = Array.isArray(value) ? value.map((v, i) => [i, v]) : Object.entries(value);
      const summary = (label !== undefined ? label + ": " : "") + (Array.isArray(value) ? "[" + value.length + "]" : "{" + entries.length + "}");
      const node = el("details", { class: "tree" }, el("summary", { text: summary }));
      node.addEventListener("toggle", () => {
        if (node.open && node.childNodes.length === 1) {
          for (const [k, v] of entries.slice(0, 500)) node.append(tree(v, k));
          if (entries.length > 500) node.append(el("div", { class: "leaf muted", text: "\u2026 " + (entries.length - 500) }));
        }
      });
      return node;
    }
    return el("div", { class: "leaf", text: (label !== undefined ? label + ": " : "") + JSON.stringify(value) });
  }
  // Verify chips, each with its sentence. items: [{ok: true | false | null, label, why, part}]:
  // a failed chip with a part says which test to run next, and failed chips come first (the
  // earliest part of the ladder leading). `covers`, when given, says in a line what the chapter's
  // checks compare, and that they are not the test.
  function checkList(items, covers) {
    const box = el("div", { class: "checks" });
    if (covers) box.append(el("p", { class: "note checks-covers", text: tf("{0} Green means your programs agree on this prompt, not that a part passes: transformer-kolu test is the judge.", [covers]) }));
    for (const item of L.chipOrder(items)) {
      const cls = item.ok === true ? "pass" : item.ok === false ? "fail" : "none";
      const mark = item.ok === true ? "\u2713 " : item.ok === false ? "\u2717 " : "\u00b7 ";
      // The command set apart in the sentence, so it reads as one to type.
      const [before, after] = t("Next: run {0} to find the step at fault.").split("{0}");
      const next = item.ok === false && item.part
        ? el("span", { class: "next" }, before, el("code", { text: "transformer-kolu test " + item.part }), after) : null;
      box.append(el("div", { class: "checkrow", "data-check": item.name || "" },
        el("span", {}, el("span", { class: "check " + cls, text: mark + item.label })),
        el("span", { class: "why" }, item.why, next ? " " : null, next)));
    }
    return box;
  }
  // A block's checks without sentences of their own: the check's name and its value.
  function checksView(verify) {
    const entries = Object.entries(verify || {});
    if (!entries.length) return el("p", { class: "muted", text: t("No checks yet.") });
    return checkList(entries.map(([name, result]) => ({
      name, label: name, ok: result === true || (result && typeof result === "object" && result.ok === true),
      why: typeof result === "object" ? JSON.stringify(result) : "",
    })));
  }
  // The participant's marked regions that made a view: path, first line, the code with line
  // numbers, comment-only lines dimmed, lesson tags marked; approximate or fallback regions say so
  // and how to mark the real code; a missing region says how to mark it. A part already shown in
  // the chapter (since its last draw began) is named, not shown again.
  let shownParts = new Set();
  function sourcePanel(parts) {
    const box = el("div", { class: "srcs" }, el("div", { class: "srch", text: t("Your code behind this view") }));
    for (const name of parts) {
      if (shownParts.has(name)) {
        box.append(el("div", { class: "source again", "data-part": name },
          el("div", { class: "where" }, el("b", { text: name }), el("span", { text: t("shown above in this chapter") }))));
        continue;
      }
      shownParts.add(name);
      const region = data.sources && data.sources[name];
      const script = data.scripts && data.scripts[name];
      if (!region) {
        box.append(el("div", { class: "source missing" }, el("div", { class: "where" },
          el("b", { text: name }),
          el("span", { text: tf("no marked region yet: put its code between the comments kolu:fn {0} and kolu:end {0}", [name]) })),
          script ? codeLines(script) : null));
        continue;
      }
      const flags = [];
      if (region.approximate) flags.push(t("approximate: found without marks, by its name"));
      // A window found by name is already said to be approximate; a part's script stands whole.
      if (region.fallback === "script") flags.push(t("not marked: the part's whole script"));
      else if (region.fallback && !region.approximate) flags.push(tf("fallback: {0}", [region.fallback]));
      box.append(el("div", { class: "source", "data-part": name },
        el("div", { class: "where" }, el("b", { text: name }), el("span", { text: (region.path || "") + ":" + (Number(region.line) || 1) }),
          flags.map((f) => el("span", { class: "flag", text: f }))),
        region.fallback === "script" || region.approximate ? markHowTo(name, region) : null,
        codeLines(region)));
    }
    return box;
  }
  // How to show the code that does a part's work instead of its script or a window found by
  // name: the two marks, in the comment syntax of the file shown.
  function markHowTo(name, region) {
    const [open, close] = L.markLines(typeof region.open === "string" ? region.open : "", name);
    const why = region.fallback === "script"
      ? tf("This is the script that runs {0}, not the code that does the work. To show that code here, put these two comment lines around it in the file where it lives:", [name])
      : t("Found by its name, so it may start or end in the wrong place. To show exactly your code, put these two comment lines around it:");
    return el("div", { class: "howto" }, el("p", { text: why }), el("pre", { class: "marks", text: open + "\n\u2026\n" + close }));
  }
  function codeLines(region) {
    const first = Number(region.line) || 1;
    const lines = Array.isArray(region.code) ? region.code : String(region.code || "").split("\n");
    const commentOnly = Array.isArray(region.comment_only) ? region.comment_only : [];
    const tags = region.tags && typeof region.tags === "object" && !Array.isArray(region.tags) ? region.tags : {};
    const width = String(first + lines.length).length;
    const pre = el("pre", {});
    lines.forEach((line, i) => {
      pre.append(el("span", { class: "ln", text: String(first + i).padStart(width) + "  " }),
        el("span", { class: commentOnly[i] ? "dim" : "", text: String(line) }));
      const lineTags = tags[String(i)];
      for (const tag of Array.isArray(lineTags) ? lineTags : []) pre.append(el("span", { class: "tag", text: "  [" + tag + "]" }));
      pre.append("\n");
    });
    return pre;
  }
  // A view with the participant's code beside it (below it when `wide`).
  function withSource(view, parts, wide) {
    return el("div", { class: "with-src" + (wide ? " wide" : "") }, el("div", { class: "view" }, view), sourcePanel(parts));
  }
  function tokenChips(tokens) {
    return el("div", { class: "chips" }, (tokens || []).map((tok) =>
      el("span", { class: "chip" }, el("span", { class: "piece", text: L.showPiece(tok.piece) }), el("span", { class: "id", text: tok.id }))));
  }
  function probabilityBars(rows) {
    return draw.barList(rows.map((r) => ({ label: L.showPiece(r.piece) + "  #" + r.id, value: Number(r.p) || 0, text: fmt.p(r.p) })));
  }

  // Until a chapter draws its own views: each of its blocks' checks and data, plainly, then the
  // participant's code behind them.
  function plainBlocks(out, arrived, names, parts) {
    out.replaceChildren();
    for (const name of names) {
      const envelope = arrived[name];
      out.append(el("h3", { text: tf("The {0} block", [name]) }));
      if (!envelope) out.append(waiting(name));
      else if (envelope.ok) out.append(checksView(envelope.verify), tree(envelope.data, name));
      else out.append(failCard(envelope, t("this chapter's views")));
    }
    out.append(el("h3", { text: t("Your code") }), sourcePanel(parts));
  }

  // ---- chapters --------------------------------------------------------------------------
  const chapters = new Map();
  let shown = null;
  const promptListeners = [];
  const ctx = {
    data, t, tf, tn, el, svg, part, block, apiPost, failCard, safely, waiting, sec, blockReady, tree, checkList,
    checksView, sourcePanel, withSource, tokenChips, probabilityBars, plainBlocks, draw, fmt, colour, hover, tip,
    logic: L, get lang() { return i18n.lang; }, get stale() { return stale; },
    // fn(text, answer) once typing rests: the prompt field's text and their tokenize's answer to it
    // ({kernel: true} when tokenize is not declared).
    onPromptInput(fn) { promptListeners.push(fn); },
    // Draws a started chapter again, as when one of its blocks arrives.
    redraw(id) {
      const entry = chapters.get(id);
      if (entry && entry.started) redraw(entry);
    },
  };
  // The chapter frame. A chapter registers {id: "chN", init(ctx) (optional: once, when it
  // starts), draw(ctx, blocks, out)}; `out` is its views box, the element "chN-views", emptied
  // before each draw; `blocks` holds its blocks that have arrived, by name. It is drawn when it
  // starts, as each of its blocks arrives and when the language changes; a fault shows in the box.
  function registerChapter(chapter) {
    chapters.set(chapter.id, { chapter, started: false, blocks: {} });
  }
  // Draws the chapter's frame at once, then again as each of its blocks arrives.
  function startChapter(entry) {
    entry.started = true;
    const { chapter } = entry;
    try {
      if (chapter.init) chapter.init(ctx);
    } catch (e) {
      console.warn(e);
    }
    redraw(entry);
    performance.mark("kolu-frame-" + chapter.id);
    // The chapter's blocks (blocks.js), each drawn as it arrives; one that arrives without error
    // may lead to the next.
    const ask = (name) => block(name).then((envelope) => {
      entry.blocks[name] = envelope;
      redraw(entry);
      const then = PAGE_BLOCKS.then[chapter.id] || {};
      if (envelope.ok === true) for (const next of then[name] || []) ask(next);
    });
    for (const name of PAGE_BLOCKS.asks[chapter.id] || []) ask(name);
  }
  function redraw(entry) {
    const { chapter } = entry;
    const out = document.getElementById(chapter.id + "-views");
    if (!chapter.draw || !out) return;
    tip.hide();  // what it described may be drawn anew
    const measure = "kolu-show-" + chapter.id;
    performance.mark(measure + "-start");
    safely(out, () => {
      out.replaceChildren();
      shownParts = new Set();
      chapter.draw(ctx, entry.blocks, out);
    });
    translate(document.getElementById("chap" + chapter.id.slice(2)));
    performance.measure(measure, measure + "-start");
  }
  function showChapter(id) {
    if (!/^ch[1-5]$/.test(id)) id = "ch1";
    shown = id;
    for (const tab of document.querySelectorAll("a.tab")) tab.setAttribute("aria-selected", String(tab.dataset.ch === id));
    for (const section of document.querySelectorAll("section.chapter")) section.hidden = section.id !== "chap" + id.slice(2);
    const entry = chapters.get(id);
    if (entry && !entry.started) startChapter(entry);
  }

  // ---- start -----------------------------------------------------------------------------
  function showBuildBanner() {
    const banner = document.getElementById("build-banner");
    if (!data.build) { banner.hidden = true; return; }
    banner.hidden = false;
    document.getElementById("build-cause").textContent =
      tf("Your build failed ({0}): the page runs what the last good build left.", [data.build.cause || "failed"]);
    const argv = Array.isArray(data.build.argv) ? data.build.argv : [];
    document.getElementById("build-argv").textContent = argv.length ? "$ " + argv.join(" ") : "";
    document.getElementById("build-lines").textContent = (data.build.lines || []).join("\n");
  }
  // The prompt field's count: the tokens their tokenize makes of it after <s> (the characters
  // while that is not known), and Run again turned off, with the reason, outside the lengths the
  // blocks draw (the data's prompt_len counts <s> too).
  const counted = { text: "", n: null };
  function showCount() {
    const count = document.getElementById("prompt-count");
    const run = document.getElementById("run-again");
    const [least, most] = Array.isArray(data.prompt_len) ? data.prompt_len : [2, 16];
    const n = counted.n;
    const why = n === null ? "" : n + 1 > most ? tf("{0} tokens: more than the {1} the page draws", [n, most - 1])
      : n + 1 < least ? tf("no token to draw: the page needs at least {0}", [least - 1]) : "";
    count.textContent = why || (n === null ? counted.text.length + "/400" : tn("{0} token", "{0} tokens", n));
    count.classList.toggle("flag", why !== "");
    run.disabled = why !== "";
    run.title = why;
  }
  // Tokenizes the typed prompt once it rests (their tokenize, when declared) and hands the answer
  // on to the chapters listening.
  const typing = { timer: 0, seq: 0 };
  function promptTyped(text) {
    counted.text = text;
    counted.n = null;
    showCount();
    clearTimeout(typing.timer);
    typing.timer = setTimeout(async () => {
      const seq = ++typing.seq;
      const answer = (data.parts || []).includes("tokenize") ? await part("tokenize", { text }) : { kernel: true };
      if (seq !== typing.seq) return;
      const ids = answer.ok && answer.value && Array.isArray(answer.value.ids) ? answer.value.ids : null;
      counted.n = ids ? Math.max(0, ids.length - 1) : null;
      showCount();
      for (const fn of promptListeners) fn(text, answer);
    }, 250);
  }
  function start() {
    const input = document.getElementById("prompt-input");
    input.value = String(data.prompt || "").slice(0, 400);
    counted.text = input.value;
    input.addEventListener("input", () => promptTyped(input.value));
    showCount();
    // The drawn prompt's own count, from the prompt block every chapter asks for.
    block("prompt").then((envelope) => {
      const tokens = envelope.ok && envelope.data && Array.isArray(envelope.data.tokens) ? envelope.data.tokens : null;
      if (tokens && input.value === data.prompt && counted.n === null) { counted.n = Math.max(0, tokens.length - 1); showCount(); }
    });
    document.getElementById("prompt-form").addEventListener("submit", async (event) => {
      event.preventDefault();
      if (document.getElementById("run-again").disabled) return;
      const prompt = input.value.slice(0, 400);
      try { await apiPost("rerun", { prompt }); } catch (e) { /* reload whatever the answer */ }
      location.assign(location.pathname + "?prompt=" + encodeURIComponent(prompt) + location.hash);
    });
    document.getElementById("stale-reload").addEventListener("click", () => location.reload());
    for (const b of document.querySelectorAll("#lang-switch button")) b.addEventListener("click", () => setLang(b.dataset.lang));
    const toggle = document.getElementById("calllog-toggle");
    toggle.addEventListener("click", () => {
      const rows = document.getElementById("calllog-rows");
      rows.hidden = !rows.hidden;
      toggle.setAttribute("aria-expanded", String(!rows.hidden));
      pollCalls();
    });
    for (const tab of document.querySelectorAll("a.tab")) tab.setAttribute("role", "tab");
    applyLang();
    window.addEventListener("hashchange", () => showChapter(location.hash.slice(1)));
    showChapter(location.hash.slice(1));
    watchVersion();
  }
  document.addEventListener("DOMContentLoaded", start);
  return { registerChapter, ctx };
})();

// Each chapter's script runs inside its own scope; a fault in one leaves the others working.
export function chapterScope(name, body) {
  try { body(); } catch (e) { console.warn("chapter " + name + ": " + e); }
}
export function registerChapter(chapter) { kolu.registerChapter(chapter); }
