// The page's drawing helpers, shared by every chapter: the element builders (el, svg), number
// formats and colour ramps, the tooltip and hover, and the charts (colour strip, heat grid, bars,
// line chart, 3-D scatter, network, legend). They draw what they are given and keep no page state.
import { koluLogic } from "./logic.js";
import { koluText } from "./i18n.js";

export const koluDraw = (() => {
  const L = koluLogic;
  const { t } = koluText;

  // Element builder: attributes, then children; strings become text nodes, never markup.
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    return fill(node, attrs, children);
  }
  const SVG_NS = "http://www.w3.org/2000/svg";
  function svg(tag, attrs, ...children) {
    return fill(document.createElementNS(SVG_NS, tag), attrs, children);
  }
  function fill(node, attrs, children) {
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === null || v === undefined || v === false) continue;
      if (k === "text") node.textContent = String(v);
      else if (k === "class") node.setAttribute("class", v);
      else if (k.startsWith("on") && typeof v === "function") node.addEventListener(k.slice(2), v);
      else node.setAttribute(k, v === true ? "" : String(v));
    }
    for (const child of children.flat()) {
      if (child === null || child === undefined || child === false) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  // ---- numbers and colours ---------------------------------------------------------------
  const fmt = {
    // A probability as a percentage: two decimals, and "<0.01%" for what would print as 0.
    p(p) {
      const v = Number(p);
      if (!Number.isFinite(v)) return "\u2014";
      if (v > 0 && v < 0.00005) return "<0.01%";
      return (100 * v).toFixed(2) + "%";
    },
    n(x, digits) {
      const v = Number(x);
      return Number.isFinite(v) ? v.toFixed(digits === undefined ? 3 : digits) : "\u2014";
    },
    ms(x) { return (Number(x) || 0) + " ms"; },
  };
  // Sequential scale for probabilities, white to deep blue; t in [0, 1].
  const SEQ = [[246, 248, 253], [201, 214, 245], [126, 155, 230], [47, 91, 211], [27, 50, 128]];
  // Diverging scale around 0: blue below, white at 0, red above; v in [-1, 1].
  const NEG = [[33, 102, 172], [146, 197, 222], [247, 247, 247]];
  const POS = [[247, 247, 247], [244, 165, 130], [178, 24, 43]];
  function ramp(stops, x) {
    const v = Math.min(1, Math.max(0, Number.isFinite(x) ? x : 0)) * (stops.length - 1);
    const i = Math.min(stops.length - 2, Math.floor(v));
    const f = v - i;
    const c = stops[i].map((a, j) => Math.round(a + (stops[i + 1][j] - a) * f));
    return "rgb(" + c.join(",") + ")";
  }
  const colour = {
    seq: (x) => ramp(SEQ, x),
    div: (v) => (v < 0 ? ramp(NEG, 1 + Math.max(-1, v)) : ramp(POS, Math.min(1, v || 0))),
    // Text on a cell of colour seq(x) stays readable.
    ink: (x) => (x > 0.55 ? "#fff" : "#1d2330"),
  };

  // ---- tooltip ---------------------------------------------------------------------------
  const tipBox = () => document.getElementById("tip");
  const tip = {
    show(event, lines) {
      const box = tipBox();
      box.textContent = lines.filter((l) => l !== null && l !== undefined).join("\n");
      box.hidden = false;
      tip.move(event);
    },
    move(event) {
      const box = tipBox();
      const x = Math.min(event.clientX + 14, window.innerWidth - box.offsetWidth - 6);
      const y = event.clientY + 16 + box.offsetHeight > window.innerHeight ? event.clientY - box.offsetHeight - 8 : event.clientY + 16;
      box.style.left = Math.max(4, x) + "px";
      box.style.top = Math.max(4, y) + "px";
    },
    hide() { tipBox().hidden = true; },
  };
  // Hover details for a node: lines() is asked on every enter, so they follow the language.
  function hover(node, lines) {
    node.addEventListener("mouseenter", (e) => tip.show(e, lines()));
    node.addEventListener("mousemove", (e) => tip.move(e));
    node.addEventListener("mouseleave", () => tip.hide());
    return node;
  }

  // ---- drawing helpers, shared by every chapter ------------------------------------------
  // A drawing's width in a narrow window: no wider than the window less the page's margins.
  const fitWidth = (width) => Math.min(width, Math.max(260, window.innerWidth - 32));

  const draw = {
    // A long vector as one row of coloured cells (diverging around 0), its value on hover.
    // opts: max (the colour scale's top, default the largest magnitude), cell (px), height, label(i).
    colourStrip(values, opts = {}) {
      const n = values.length;
      const cell = opts.cell || Math.max(1, Math.min(8, Math.floor(576 / Math.max(1, n))));
      const height = opts.height || 16;
      let max = opts.max;
      if (!(max > 0)) max = values.reduce((m, v) => (Number.isFinite(v) ? Math.max(m, Math.abs(v)) : m), 0) || 1;
      const canvas = el("canvas", { class: "strip", width: n * cell, height, role: "img", "aria-label": opts.title || "" });
      const g = canvas.getContext("2d");
      for (let i = 0; i < n; i++) {
        g.fillStyle = Number.isFinite(values[i]) ? colour.div(values[i] / max) : "#999";
        g.fillRect(i * cell, 0, cell, height);
      }
      const at = (e) => Math.min(n - 1, Math.max(0, Math.floor((e.offsetX / canvas.clientWidth) * n)));
      canvas.addEventListener("mousemove", (e) => {
        const i = at(e);
        tip.show(e, [(opts.label ? opts.label(i) : "[" + i + "]") + "  " + fmt.n(values[i], opts.digits === undefined ? 4 : opts.digits)]);
      });
      canvas.addEventListener("mouseleave", () => tip.hide());
      return canvas;
    },

    // A grid of coloured cells. opts: rows, cols, value(r, c) in [0, 1] (or [-1, 1] with
    // scale "div"), text(r, c) (cell text, optional), rowLabels, colLabels, cellW, cellH,
    // hover(r, c) -> lines, markCol {col, label}. SVG with text; a canvas for large grids
    // without text.
    heatGrid(opts) {
      const { rows, cols } = opts;
      const cellW = opts.cellW || 24;
      const cellH = opts.cellH || 20;
      const left = opts.rowLabels ? opts.rowLabelWidth || 96 : 0;
      const top = opts.colLabels ? opts.colLabelHeight || 22 : 0;
      const mark = opts.markCol;
      const bottom = mark ? 22 : 0;
      const shade = (r, c) => {
        const v = opts.value(r, c);
        if (v === null || v === undefined || !Number.isFinite(v)) return "#eceae4";
        return opts.scale === "div" ? colour.div(v) : colour.seq(v);
      };
      const width = left + cols * cellW;
      const height = top + rows * cellH + bottom;
      if (!opts.text && rows * cols > 4096) {
        const canvas = el("canvas", { width: cols * cellW, height: rows * cellH, class: "strip" });
        const g = canvas.getContext("2d");
        for (let r = 0; r < rows; r++) for (let c = 0; c < cols; c++) { g.fillStyle = shade(r, c); g.fillRect(c * cellW, r * cellH, cellW, cellH); }
        if (opts.hover) {
          canvas.addEventListener("mousemove", (e) => {
            const c = Math.min(cols - 1, Math.floor((e.offsetX / canvas.clientWidth) * cols));
            const r = Math.min(rows - 1, Math.floor((e.offsetY / canvas.clientHeight) * rows));
            tip.show(e, opts.hover(r, c));
          });
          canvas.addEventListener("mouseleave", () => tip.hide());
        }
        return canvas;
      }
      const root = svg("svg", { class: "grid-svg", width, height, viewBox: "0 0 " + width + " " + height, role: "img" });
      if (opts.title) root.append(svg("title", { text: opts.title }));
      for (let c = 0; c < cols && opts.colLabels; c++) {
        root.append(svg("text", { class: "axis", x: left + c * cellW + cellW / 2, y: top - 7, "text-anchor": "middle", text: opts.colLabels[c] }));
      }
      for (let r = 0; r < rows; r++) {
        if (opts.rowLabels) root.append(svg("text", { class: "axis", x: left - 6, y: top + r * cellH + cellH / 2 + 4, "text-anchor": "end", text: opts.rowLabels[r] }));
        for (let c = 0; c < cols; c++) {
          const x = left + c * cellW;
          const y = top + r * cellH;
          const rect = svg("rect", { class: "c", x: x + 0.5, y: y + 0.5, width: cellW - 1, height: cellH - 1, fill: shade(r, c), "data-r": r, "data-c": c });
          if (opts.hover) hover(rect, () => opts.hover(r, c));
          root.append(rect);
          // One line of cell text, or several stacked (an array).
          const text = opts.text ? opts.text(r, c) : null;
          const lines = (Array.isArray(text) ? text : [text]).filter((l) => l !== null && l !== undefined && l !== "");
          const v = opts.value(r, c);
          lines.forEach((line, i) => {
            root.append(svg("text", { class: "cell" + (i ? " sub" : ""), x: x + cellW / 2, y: y + cellH / 2 + 4 + (i - (lines.length - 1) / 2) * 12,
              "text-anchor": "middle", fill: opts.scale === "div" ? "#1d2330" : colour.ink(v), text: line }));
          });
        }
      }
      if (mark) {
        const x = left + mark.col * cellW;
        root.append(svg("rect", { x: x + 0.5, y: top - 2, width: cellW - 1, height: rows * cellH + 4, fill: "none", stroke: "#d9822b", "stroke-width": 2 }));
        const anchorEnd = x + cellW / 2 > width / 2;
        root.append(svg("text", { class: "axis", x: anchorEnd ? x + cellW : x, y: top + rows * cellH + 16, "text-anchor": anchorEnd ? "end" : "start", fill: "#a35a10", text: mark.label }));
      }
      return root;
    },

    // Labelled horizontal bars. items: {label, value (>= 0), text, hl, title}; opts.max sets
    // the full length (default the largest value).
    barList(items, opts = {}) {
      const box = el("div", { class: "bars" });
      const max = opts.max > 0 ? opts.max : Math.max(1e-12, ...items.map((r) => Number(r.value) || 0));
      for (const item of items) {
        const v = Math.max(0, Number(item.value) || 0);
        const bar = el("div", { class: "b" + (item.hl ? " hl" : ""), style: "width:" + Math.min(100, (100 * v) / max).toFixed(2) + "%" });
        const row = [el("span", { class: "lab", text: item.label }), el("div", { class: "track" }, bar), el("span", { class: "val num", text: item.text })];
        if (item.title) for (const node of row) hover(node, () => item.title);
        box.append(...row);
      }
      return box;
    },

    // Lines over a shared x axis. opts: series [{name, colour, points: [[x, y], ...], dots (false:
    // the line alone), line (false: the dots alone), width}],
    // width (narrower in a narrow window), height, xLabel, yLabel, xTicks (labels at given x),
    // yFormat, hover(series, point). The y axis runs over round ticks and always shows 0.
    lineChart(opts) {
      const width = fitWidth(opts.width || 520);
      const height = opts.height || 200;
      const m = { l: 48, r: 12, t: opts.yLabel ? 22 : 10, b: 34 };
      const all = opts.series.flatMap((s) => s.points).filter((p) => Number.isFinite(p[0]) && Number.isFinite(p[1]));
      let [x0, x1] = [Math.min(...all.map((p) => p[0])), Math.max(...all.map((p) => p[0]))];
      if (!all.length) [x0, x1] = [0, 1];
      if (x1 === x0) x1 = x0 + 1;
      // A little room beyond the values, so that a flat line never lies on the frame.
      let [y0, y1] = [Math.min(0, ...all.map((p) => p[1])), Math.max(0, ...all.map((p) => p[1]))];
      const pad = 0.1 * (y1 - y0);
      const yTicks = L.niceTicks(y0 < 0 ? y0 - pad : y0, y1 > 0 ? y1 + pad : y1, 4);
      [y0, y1] = [yTicks.lo, yTicks.hi];
      const X = (x) => m.l + ((x - x0) / (x1 - x0)) * (width - m.l - m.r);
      const Y = (y) => height - m.b - ((y - y0) / (y1 - y0)) * (height - m.t - m.b);
      const root = svg("svg", { class: "chart", width, height, viewBox: "0 0 " + width + " " + height, role: "img" });
      const yFormat = opts.yFormat || ((v) => v.toFixed(yTicks.digits));
      for (const v of yTicks.ticks) {
        root.append(svg("line", { x1: m.l, x2: width - m.r, y1: Y(v), y2: Y(v), stroke: "#eceae4" }),
          svg("text", { x: m.l - 6, y: Y(v) + 4, "text-anchor": "end", text: yFormat(v) }));
      }
      for (const [x, label] of opts.xTicks || []) root.append(svg("text", { x: X(x), y: height - m.b + 14, "text-anchor": "middle", text: label }));
      root.append(svg("line", { x1: m.l, x2: width - m.r, y1: Y(0), y2: Y(0), stroke: "#9aa1ae" }));
      if (opts.xLabel) root.append(svg("text", { x: (m.l + width - m.r) / 2, y: height - 4, "text-anchor": "middle", text: opts.xLabel }));
      if (opts.yLabel) root.append(svg("text", { x: 4, y: 2, "text-anchor": "start", "dominant-baseline": "hanging", text: opts.yLabel }));
      for (const s of opts.series) {
        const pts = s.points.filter((p) => Number.isFinite(p[0]) && Number.isFinite(p[1]));
        const c = s.colour || "#2f5bd3";
        if (s.line !== false) root.append(svg("polyline", { fill: "none", stroke: c, "stroke-width": s.width || 2, points: pts.map((p) => X(p[0]) + "," + Y(p[1])).join(" ") }));
        if (s.dots === false) continue;
        for (const p of pts) {
          const dot = svg("circle", { cx: X(p[0]), cy: Y(p[1]), r: 3.5, fill: c });
          if (opts.hover) hover(dot, () => opts.hover(s, p));
          root.append(dot);
        }
      }
      return root;
    },

    // Points in 3-D on a canvas, turned by dragging (or the arrow keys), zoomed by the wheel,
    // with a reset.
    // opts: cloud {xyz: [[x, y, z]], colour} (many small dots), path [{xyz, label}] (joined in
    // order, numbered), marks [{xyz, label, colour, shape: "circle" | "diamond" | "square"}],
    // hover(kind, index) -> lines (kind "cloud", "path" or "mark"), width, height, axes (labels).
    // The returned element's `turn(yaw, pitch)` sets the view; each frame's drawing time is
    // measured as "kolu-3d-frame".
    scatter3d(opts) {
      const width = fitWidth(opts.width || 560);
      const height = opts.height || 440;
      const ratio = window.devicePixelRatio || 1;
      const canvas = el("canvas", { class: "scatter3d", width: Math.round(width * ratio), height: Math.round(height * ratio),
        tabindex: 0, role: "img", "aria-label": opts.title || "" });
      canvas.style.width = width + "px";
      canvas.style.height = height + "px";
      const g = canvas.getContext("2d");
      const cloud = (opts.cloud && opts.cloud.xyz) || [];
      const path = opts.path || [];
      const marks = opts.marks || [];
      const norm = (p) => Math.hypot(p[0], p[1], p[2]) || 0;
      const fixed = [...path.map((p) => norm(p.xyz)), ...marks.map((m) => norm(m.xyz))];
      const cloudNorms = cloud.map(norm).sort((a, b) => a - b);
      const extent = Math.max(1e-9, ...fixed, cloudNorms.length ? cloudNorms[Math.floor(0.95 * (cloudNorms.length - 1))] : 0);
      const start = { yaw: opts.yaw === undefined ? -0.6 : opts.yaw, pitch: opts.pitch === undefined ? 0.35 : opts.pitch };
      start.zoom = (0.42 * Math.min(width, height)) / extent;
      const view = { yaw: start.yaw, pitch: start.pitch, zoom: start.zoom };
      const cx = width / 2, cy = height / 2;
      const screen = (p) => {
        const [x, y, z] = L.turn3d(p, view.yaw, view.pitch);
        const f = 1 / (1 + (0.25 * z) / extent);  // a little perspective: nearer is larger
        return [cx + x * view.zoom * f, cy - y * view.zoom * f, z];
      };
      let shown = { cloud: [], path: [], marks: [] };
      let painted = 0;
      const shape = (kind, x, y, r) => {
        g.beginPath();
        if (kind === "diamond") { g.moveTo(x, y - r - 1); g.lineTo(x + r + 1, y); g.lineTo(x, y + r + 1); g.lineTo(x - r - 1, y); g.closePath(); }
        else if (kind === "square") g.rect(x - r, y - r, 2 * r, 2 * r);
        else g.arc(x, y, r, 0, 2 * Math.PI);
      };
      function paint() {
        const t0 = performance.now();
        g.setTransform(ratio, 0, 0, ratio, 0, 0);
        g.clearRect(0, 0, width, height);
        g.font = "11px " + getComputedStyle(canvas).getPropertyValue("--mono");
        // Axes from the centre (their names go with the other labels).
        const axisEnds = (opts.axes || []).map((label, i) => {
          const tip3 = [0, 0, 0];
          tip3[i] = extent * 0.9;
          const [x0, y0] = screen([0, 0, 0]);
          const [x1, y1] = screen(tip3);
          g.strokeStyle = "#c9c4b8"; g.lineWidth = 1; g.setLineDash([3, 3]);
          g.beginPath(); g.moveTo(x0, y0); g.lineTo(x1, y1); g.stroke(); g.setLineDash([]);
          return [x1, y1];
        });
        // The cloud: small dots, darker when nearer.
        shown.cloud = cloud.map(screen);
        const dot = (opts.cloud && opts.cloud.colour) || "100,108,124";
        for (const [x, y, z] of shown.cloud) {
          const a = Math.max(0.12, Math.min(0.6, 0.36 - (0.24 * z) / extent));
          g.fillStyle = "rgba(" + dot + "," + a.toFixed(2) + ")";
          g.fillRect(x - 1.2, y - 1.2, 2.4, 2.4);
        }
        // The path, numbered in order.
        shown.path = path.map((p) => screen(p.xyz));
        if (shown.path.length) {
          g.strokeStyle = "#2f5bd3"; g.lineWidth = 2;
          g.beginPath();
          shown.path.forEach(([x, y], i) => (i ? g.lineTo(x, y) : g.moveTo(x, y)));
          g.stroke();
          shown.path.forEach(([x, y], i) => {
            shape("circle", x, y, 6); g.fillStyle = i === shown.path.length - 1 ? "#d9822b" : "#2f5bd3"; g.fill();
            g.fillStyle = "#fff"; g.textAlign = "center"; g.fillText(String(i), x, y + 4); g.textAlign = "start";
          });
        }
        shown.marks = marks.map((m) => screen(m.xyz));
        marks.forEach((m, i) => {
          const [x, y] = shown.marks[i];
          shape(m.shape || "circle", x, y, 6);
          g.fillStyle = m.colour || "#1f7a4a"; g.fill();
          g.strokeStyle = "#fff"; g.lineWidth = 1.5; g.stroke();
        });
        // Labels last, so no point hides them, each where it covers no other label, no point and
        // stays inside the frame; an axis name that finds no free place is left out.
        const lh = 12;
        const beside = (w, below) => {
          const spots = [[9, -lh - 3], [9, 3], [-9 - w, -lh - 3], [-9 - w, 3], [-w / 2, -lh - 9], [-w / 2, 9],
            [9, -2 * lh - 5], [9, lh + 5], [-9 - w, -2 * lh - 5], [-9 - w, lh + 5]];
          return below ? spots.map((_, i) => spots[i ^ 1]) : spots;
        };
        const labels = [];
        marks.forEach((m, i) => { if (m.label) labels.push({ text: m.label, x: shown.marks[i][0], y: shown.marks[i][1], ink: "#1d2330" }); });
        path.forEach((p, i) => { if (p.label) labels.push({ text: p.label, x: shown.path[i][0], y: shown.path[i][1], ink: "#1d2330", below: true }); });
        axisEnds.forEach(([x, y], i) => labels.push({ text: opts.axes[i], x, y, ink: "#9aa1ae", optional: true, at: [[3, -lh - 3], [3, 3]] }));
        for (const l of labels) {
          l.w = g.measureText(l.text).width;
          l.h = lh;
          l.at = l.at || beside(l.w, l.below);
        }
        const big = 1e5;
        const keepOut = [...shown.path, ...shown.marks].map(([x, y]) => ({ x: x - 7, y: y - 7, w: 14, h: 14 })).concat(
          [{ x: -big, y: -big, w: big, h: 3 * big }, { x: width, y: -big, w: big, h: 3 * big },
            { x: -big, y: -big, w: 3 * big, h: big }, { x: -big, y: height, w: 3 * big, h: big }].map((r) => ({ ...r, weight: 50 })));
        const spots = L.placeLabels(labels, keepOut);
        g.textBaseline = "top";
        labels.forEach((l, i) => {
          if (!spots[i]) return;
          g.fillStyle = l.ink;
          g.fillText(l.text, spots[i][0], spots[i][1]);
        });
        g.textBaseline = "alphabetic";
        // Timed for the browser tests; the oldest measures go now and then so a long session keeps few.
        if (++painted % 1000 === 0) performance.clearMeasures("kolu-3d-frame");
        performance.measure("kolu-3d-frame", { start: t0, end: performance.now() });
      }
      let queued = false;
      const request = () => {
        if (queued) return;
        queued = true;
        requestAnimationFrame(() => { queued = false; paint(); });
      };
      // Dragging turns the view; a pointer at rest shows what is under it.
      let drag = null;
      canvas.addEventListener("pointerdown", (e) => { drag = { x: e.clientX, y: e.clientY }; canvas.setPointerCapture(e.pointerId); tip.hide(); });
      canvas.addEventListener("pointerup", () => { drag = null; });
      canvas.addEventListener("pointercancel", () => { drag = null; });
      canvas.addEventListener("pointermove", (e) => {
        if (drag) {
          view.yaw += (e.clientX - drag.x) * 0.01;
          view.pitch = Math.max(-1.5, Math.min(1.5, view.pitch + (e.clientY - drag.y) * 0.01));
          drag = { x: e.clientX, y: e.clientY };
          request();
          return;
        }
        if (!opts.hover) return;
        const r = canvas.getBoundingClientRect();
        const mx = e.clientX - r.left, my = e.clientY - r.top;
        let best = null;
        const near = (kind, pts, reach) => pts.forEach(([x, y], i) => {
          const d = Math.hypot(x - mx, y - my);
          if (d <= reach && (!best || d < best.d)) best = { kind, i, d };
        });
        near("cloud", shown.cloud, 4);
        near("path", shown.path, 8);
        near("mark", shown.marks, 8);
        if (best) tip.show(e, opts.hover(best.kind, best.i)); else tip.hide();
      });
      canvas.addEventListener("mouseleave", () => tip.hide());
      canvas.addEventListener("wheel", (e) => {
        e.preventDefault();
        view.zoom = Math.max(start.zoom / 4, Math.min(start.zoom * 40, view.zoom * Math.exp(-e.deltaY * 0.0015)));
        request();
      }, { passive: false });
      canvas.addEventListener("keydown", (e) => {
        const step = { ArrowLeft: [-0.1, 0], ArrowRight: [0.1, 0], ArrowUp: [0, -0.1], ArrowDown: [0, 0.1] }[e.key];
        if (!step) return;
        e.preventDefault();
        view.yaw += step[0];
        view.pitch = Math.max(-1.5, Math.min(1.5, view.pitch + step[1]));
        request();
      });
      const reset = el("button", { class: "quiet", type: "button", text: t("Reset view"),
        onclick: () => { Object.assign(view, start); request(); } });
      const box = el("div", { class: "scatter3d-box" }, canvas,
        el("div", { class: "scatter3d-bar" }, reset, el("span", { class: "muted", text: t("drag to turn the view, scroll to zoom; hover a point for its details") })));
      box.view = view;
      box.turn = (yaw, pitch) => { view.yaw = yaw; view.pitch = pitch; paint(); };
      paint();
      return box;
    },

    // A small neural network drawn as columns of units joined by weighted edges.
    // columns: [{title, nodes: [{label, fill, ring, text, title: lines}]}]; edges: [{from:
    // [column, node], to: [column, node], w, title: lines}], their width by |w| and their colour
    // by its sign (red above 0, blue below). opts: width, rowGap.
    network(columns, edges, opts = {}) {
      const width = opts.width || 640;
      const gap = opts.rowGap || 38;
      const top = 34;
      const most = Math.max(1, ...columns.map((c) => c.nodes.length));
      const height = top + most * gap + 8;
      const colX = (i) => 130 + (i * (width - 260)) / Math.max(1, columns.length - 1);
      const nodeY = (c, i) => top + (most - columns[c].nodes.length) * gap / 2 + i * gap + gap / 2;
      const root = svg("svg", { class: "network", width, height, viewBox: "0 0 " + width + " " + height, role: "img" });
      const wmax = Math.max(1e-12, ...edges.map((e) => Math.abs(Number(e.w)) || 0));
      for (const e of edges) {
        const w = Number(e.w) || 0;
        const line = svg("line", { x1: colX(e.from[0]), y1: nodeY(e.from[0], e.from[1]), x2: colX(e.to[0]), y2: nodeY(e.to[0], e.to[1]),
          stroke: w >= 0 ? "#b2182b" : "#2166ac", "stroke-width": (0.4 + (4.6 * Math.abs(w)) / wmax).toFixed(2),
          "stroke-opacity": (0.25 + (0.6 * Math.abs(w)) / wmax).toFixed(2), "stroke-dasharray": e.dash ? "4 3" : null });
        if (e.title) hover(line, () => e.title);
        root.append(line);
      }
      columns.forEach((col, c) => {
        root.append(svg("text", { class: "col", x: colX(c), y: 14, "text-anchor": "middle", text: col.title }));
        col.nodes.forEach((n, i) => {
          const x = colX(c), y = nodeY(c, i);
          const g = svg("g", { class: "unit" + (n.kind ? " " + n.kind : "") });
          g.append(svg("circle", { cx: x, cy: y, r: 12, fill: n.fill || "#fff", stroke: n.ring || "#4a5468", "stroke-width": n.ring ? 3 : 1.2 }));
          if (n.text) g.append(svg("text", { class: "in", x, y: y + 4, "text-anchor": "middle", text: n.text }));
          const left = c === 0;
          if (n.label) g.append(svg("text", { class: "lab", x: left ? x - 17 : x + 17, y: y + 4, "text-anchor": left ? "end" : "start", text: n.label }));
          if (n.title) hover(g, () => n.title);
          root.append(g);
        });
      });
      return root;
    },

    // The sequential colour scale's legend, from lo to hi.
    legend(lo, hi) {
      const c = el("canvas", { class: "ramp", width: 120, height: 10 });
      const g = c.getContext("2d");
      for (let i = 0; i < 120; i++) { g.fillStyle = colour.seq(i / 119); g.fillRect(i, 0, 1, 10); }
      return el("div", { class: "legend" }, el("span", { text: lo }), c, el("span", { text: hi }));
    },
  };

  return { el, svg, fill, fmt, colour, ramp, tip, hover, draw };
})();
