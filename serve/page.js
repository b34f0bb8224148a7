// The live page: every second, each unit's state from /api/units and its new
// readings from /api/units/<id>/readings?since=..., the present reading
// large, how long a unit has been down and how old its last reading is, and
// a chart of the last five minutes on a clock-time axis with the periods
// below the floor and without an answer shaded.
//
// A server that hangs is not trusted: an update that has no answer within
// UPDATE_LIMIT_MS is given up (the next one starts afresh, never queued
// behind it), the ages go on counting on the page's own clock, and a card
// whose data is older than STALE_S says so instead of showing green.
"use strict";

const WINDOW_S = 300;   // the chart's span
const RING_S = 600;     // what the server keeps: read once at the start, for how long a unit has been down
const BUCKET_MS = 250;  // the server thins the readings into buckets of 250 ms, however fast the unit is polled
const UPDATE_LIMIT_MS = 3000;  // one update, every fetch of it together
const STALE_S = 5;             // a card's data older than this is not shown as the present
const views = new Map();
let pending = null;  // the AbortController of the update under way

// Every time on the page, in one format: the local time of day, 24 hours.
function clock(ms) {
  const t = new Date(ms);
  return [t.getHours(), t.getMinutes(), t.getSeconds()].map((n) => String(n).padStart(2, "0")).join(":");
}

// A span of time as people say it: "4 s", "3 min 20 s", "2 h 5 min".
function duration(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return s + " s";
  if (s < 3600) return Math.floor(s / 60) + " min" + (s % 60 ? " " + (s % 60) + " s" : "");
  return Math.floor(s / 3600) + " h" + (Math.floor(s / 60) % 60 ? " " + (Math.floor(s / 60) % 60) + " min" : "");
}

function element(tag, className, parent) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (parent) parent.appendChild(node);
  return node;
}

// The shaded periods: below the floor (amber) and without an answer (red),
// behind the line.
const SHADES = { "below-floor": "rgba(230, 150, 0, 0.28)", failed: "rgba(176, 0, 32, 0.16)" };
const shading = {
  id: "shading",
  beforeDatasetsDraw(chart) {
    const spans = chart.$spans || [];
    const { ctx, chartArea: area, scales: { x } } = chart;
    ctx.save();
    for (const span of spans) {
      const from = Math.max(area.left, x.getPixelForValue(span.from));
      const to = Math.min(area.right, x.getPixelForValue(span.to));
      if (to <= from) continue;
      ctx.fillStyle = SHADES[span.status];
      ctx.fillRect(from, area.top, Math.max(to - from, 1), area.bottom - area.top);
    }
    ctx.restore();
  },
};

// A value with no value beside it would be an invisible line of no length:
// it is drawn as a dot (a unit that flaps gives nothing but those).
function isolated(data, i) {
  if (!data[i] || data[i].y === null) return false;
  return (i === 0 || data[i - 1].y === null) && (i === data.length - 1 || data[i + 1].y === null);
}

function createView(unit) {
  const card = element("section", "unit", document.getElementById("units"));
  card.id = "unit-" + unit.id;
  const title = element("h2", "", card);
  title.textContent = unit.port;
  const ident = element("div", "ident", card);
  const value = element("div", "value", card);
  value.id = "value-" + unit.id;
  const detail = element("div", "detail", card);
  const age = element("div", "age", card);
  age.id = "age-" + unit.id;
  const holder = element("div", "chart", card);
  const canvas = element("canvas", "", holder);
  const empty = element("div", "empty", holder);
  empty.id = "empty-" + unit.id;
  empty.hidden = true;
  const resolution = element("div", "resolution", card);
  const legend = element("span", "", resolution);
  const key = element("span", "", resolution);
  const chip = element("a", "chip", document.getElementById("summary"));
  chip.href = "#" + card.id;
  chip.id = "chip-" + unit.id;
  const chart = new Chart(canvas, {
    type: "line",
    data: { datasets: [{ data: [], parsing: false, borderWidth: 2, borderColor: "#1f5fa8",
                         backgroundColor: "#1f5fa8", spanGaps: false, pointHitRadius: 0,
                         pointRadius: (context) => (isolated(context.dataset.data, context.dataIndex) ? 2.5 : 0) }] },
    options: {
      animation: false, responsive: true, maintainAspectRatio: false,
      plugins: { legend: { display: false }, tooltip: { enabled: false } },
      scales: {
        x: { type: "linear", ticks: { callback: (value) => clock(value), maxTicksLimit: 6, maxRotation: 0 } },
        y: { title: { display: true, text: "dBm" } },
      },
    },
    plugins: [shading],
  });
  const view = { card, ident, value, detail, age, chart, empty, resolution: legend, key, chip, points: [], since: null,
                 firstSeen: null, downSince: null, unit, fetchedAt: null, serverNow: null };
  views.set(unit.id, view);
  return view;
}

function formatWatts(watts) {
  const units = [["W", 1], ["mW", 1e-3], ["µW", 1e-6], ["nW", 1e-9], ["pW", 1e-12]];
  for (const [name, scale] of units)
    if (watts >= scale) return (watts / scale).toPrecision(3) + " " + name;
  return watts.toExponential(2) + " W";
}

function floorText(unit) {
  return unit.floor_dbm !== null ? " (" + unit.floor_dbm + " dBm)" : "";
}

// What a reading says, as the page shows it; failures and markers are words.
function describe(reading, unit) {
  if (!reading) return ["…", ""];
  switch (reading.status) {
    case "ok":
      if (reading.dbm !== null) return [reading.dbm.toFixed(2) + " dBm", formatWatts(reading.watts)];
      if (reading.db !== null)
        return [(reading.db >= 0 ? "+" : "") + reading.db.toFixed(2) + " dB", "relative to the unit's reference"];
      return ["mode unknown", "the unit's mode could not be read"];
    case "below-floor": return ["below floor", "below the lowest power this model measures" + floorText(unit)];
    case "no-reading": return ["no reading", "this model gives no power reading"];
    default: return ["failed", ""];
  }
}

// How long the unit has been down: from the first failure after its last
// reading of any kind, as far back as the server keeps them.
function downText(view, unit, serverNow) {
  const since = view.downSince !== null ? view.downSince
    : unit.last_reading_time ? Date.parse(unit.last_reading_time) : null;
  if (since === null) return "down";
  if (since === view.firstSeen && serverNow - since > (RING_S - 10) * 1000)
    return "down for over " + duration(RING_S) + ", since " + clock(since) + " or earlier";
  return "down for " + duration((serverNow - since) / 1000) + ", since " + clock(since);
}

// Seconds since the view's data came, by the page's own clock.
function sinceFetched(view) {
  return view.fetchedAt === null ? 0 : (performance.now() - view.fetchedAt) / 1000;
}

function ageText(unit, later = 0) {
  if (!unit.last_reading_time) return "no reading since the server started";
  return "last reading " + duration(unit.last_reading_age_seconds + later) + " ago, at " +
    clock(Date.parse(unit.last_reading_time));
}

// The line under the value: how old the reading is, and how long the unit
// has been down, both counted on from when the data came.
function ageLine(view) {
  const unit = view.unit, later = sinceFetched(view);
  if (unit.up) return ageText(unit, later);
  return downText(view, unit, view.serverNow + later * 1000) + " · " + ageText(unit, later);
}

// Every second, whatever the server does: ages count on, and a card whose
// data is old says so.
function showAges() {
  for (const view of views.values()) {
    if (view.fetchedAt === null) continue;
    const old = sinceFetched(view);
    const stale = old > STALE_S;
    view.card.dataset.stale = stale ? "true" : "false";
    view.chip.dataset.stale = view.card.dataset.stale;
    view.age.textContent = stale
      ? "no word from the server for " + duration(old) + ": as of " + clock(view.serverNow) + ", " + ageLine(view)
      : ageLine(view);
  }
}

function render(view, unit, serverNow) {
  view.unit = unit;
  view.card.dataset.state = unit.up ? "up" : "down";
  view.chip.dataset.state = view.card.dataset.state;
  const parts = [];
  if (unit.model) parts.push(unit.model);
  if (unit.serial) parts.push("serial " + unit.serial);
  if (unit.wavelength_nm) parts.push(unit.wavelength_nm + " nm");
  if (unit.battery !== null) parts.push("battery " + unit.battery);
  view.ident.textContent = parts.join(" · ");
  view.fetchedAt = performance.now();
  view.serverNow = serverNow;
  view.card.dataset.stale = "false";
  view.chip.dataset.stale = "false";
  if (!unit.up) {
    view.value.textContent = "down";
    view.detail.textContent = unit.last_error ? unit.last_error : "not answering; retried every second";
  } else {
    const [text, detail] = describe(unit.last, unit);
    view.value.textContent = text;
    view.detail.textContent = detail;
    view.chart.options.scales.y.title.text = unit.mode === "rel" ? "dB (relative)" : "dBm";
  }
  view.age.textContent = ageLine(view);
  view.chip.textContent = unit.port.split("/").pop() + ": " + view.value.textContent;
}

// New readings since the last ones seen, page by page (the server sends
// at most 1,000 a page and the path of the next one).
async function fetchReadings(view, unit, serverNow, signal) {
  const since = view.since || new Date(serverNow - RING_S * 1000).toISOString();
  let path = "/api/units/" + unit.id + "/readings?every=" + BUCKET_MS + "ms&since=" + encodeURIComponent(since);
  for (let pages = 0; path && pages < 10; pages++) {
    const response = await fetch(path, { cache: "no-store", signal });
    if (!response.ok) return;
    const data = await response.json();
    for (const reading of data.readings) {
      const t = Date.parse(reading.time);
      const y = reading.status !== "ok" ? null : reading.dbm !== null ? reading.dbm : reading.db;
      // A reading due while the port was away is drawn as a failed one.
      const status = reading.status === "absent" ? "failed" : reading.status;
      view.points.push({ t, y, status });
      if (view.firstSeen === null) view.firstSeen = t;
      if (status !== "failed") view.downSince = null;
      else if (view.downSince === null) view.downSince = t;
    }
    if (data.readings.length) view.since = data.readings[data.readings.length - 1].time;
    view.resolution.textContent = data.resolution_seconds
      ? "each point: the first reading of " + Math.round(data.resolution_seconds * 1000) + " ms"
      : "each point: one reading";
    path = data.next;
  }
  const oldest = serverNow - WINDOW_S * 1000;
  while (view.points.length > 1 && view.points[1].t < oldest) view.points.shift();
}

// The periods of one status, each point lasting until the next one (the
// last until now).
function spans(points, serverNow) {
  const out = [];
  points.forEach((p, i) => {
    const to = i + 1 < points.length ? points[i + 1].t : serverNow;
    if (!SHADES[p.status]) return;
    const last = out[out.length - 1];
    if (last && last.status === p.status && last.to === p.t) last.to = to;
    else out.push({ from: p.t, to, status: p.status });
  });
  return out;
}

// Why a chart without a value is empty, rather than an axis of 0 to 1.
function emptyText(view, serverNow) {
  const unit = view.unit;
  const seen = new Set(view.points.map((p) => p.status));
  if (!view.points.length) return unit.up ? "waiting for the first reading" : "no reading yet: " + downText(view, unit, serverNow);
  if (seen.has("below-floor")) return "no value to draw: below the floor" + floorText(unit) + " the whole time shown";
  if (seen.has("no-reading")) return "no value to draw: this model gives no power reading";
  return "no value in the last " + duration(WINDOW_S) + ": " + downText(view, unit, serverNow);
}

function drawChart(view, serverNow) {
  const chart = view.chart;
  const shown = view.points.filter((p) => p.t >= serverNow - WINDOW_S * 1000);
  chart.data.datasets[0].data = shown.map((p) => ({ x: p.t, y: p.y }));
  chart.$spans = spans(view.points, serverNow);
  const kinds = new Set(chart.$spans.map((s) => s.status));
  const keys = [];
  if (kinds.has("below-floor")) keys.push("amber: below the floor" + floorText(view.unit));
  if (kinds.has("failed")) keys.push("red: no answer");
  view.key.textContent = keys.length ? " · shaded " + keys.join(", ") : "";
  chart.options.scales.x.min = serverNow - WINDOW_S * 1000;
  chart.options.scales.x.max = serverNow;
  const hasValue = shown.some((p) => p.y !== null);
  chart.options.scales.y.display = hasValue;
  view.empty.hidden = hasValue;
  view.card.dataset.chart = hasValue ? "values" : "empty";
  if (!hasValue) view.empty.textContent = emptyText(view, serverNow);
  chart.update("none");
}

async function tick() {
  // One update at a time, and none waits behind another: one without an
  // answer in time has been given up by then.
  if (pending) return;
  const controller = new AbortController();
  pending = controller;
  const limit = setTimeout(() => controller.abort(), UPDATE_LIMIT_MS);
  const server = document.getElementById("server");
  try {
    const response = await fetch("/api/units", { cache: "no-store", signal: controller.signal });
    const data = await response.json();
    const serverNow = Date.parse(data.time);
    for (const unit of data.units) {
      const view = views.get(unit.id) || createView(unit);
      await fetchReadings(view, unit, serverNow, controller.signal);
      render(view, unit, serverNow);
      drawChart(view, serverNow);
    }
    server.textContent = "updated " + clock(serverNow);
    server.className = "";
  } catch (error) {
    server.textContent = controller.signal.aborted ? "server not answering (no answer in " +
      duration(UPDATE_LIMIT_MS / 1000) + ")" : "server not answering";
    server.className = "lost";
  } finally {
    clearTimeout(limit);
    pending = null;
  }
}

tick();
setInterval(() => {
  showAges();
  tick();
}, 1000);
