// The live page: every second, each unit's state from /api/units and its new
// readings from /api/units/<id>/readings?since=..., the present reading
// large and a chart of the last five minutes.
"use strict";

const WINDOW_S = 300;   // the chart's span
const BUCKET_MS = 250;  // the server thins the readings into buckets of 250 ms, however fast the unit is polled
const views = new Map();
let busy = false;

function element(tag, className, parent) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (parent) parent.appendChild(node);
  return node;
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
  const holder = element("div", "chart", card);
  const resolution = element("div", "resolution", card);
  const canvas = element("canvas", "", holder);
  const chart = new Chart(canvas, {
    type: "line",
    data: { datasets: [{ data: [], parsing: false, pointRadius: 0, borderWidth: 2,
                         borderColor: "#1f5fa8", spanGaps: false }] },
    options: {
      animation: false, responsive: true, maintainAspectRatio: false,
      plugins: { legend: { display: false }, tooltip: { enabled: false } },
      scales: {
        x: { type: "linear", min: -WINDOW_S, max: 0, title: { display: true, text: "seconds ago" } },
        y: { title: { display: true, text: "dBm" } },
      },
    },
  });
  const view = { card, ident, value, detail, chart, resolution, points: [], since: null };
  views.set(unit.id, view);
  return view;
}

function formatWatts(watts) {
  const units = [["W", 1], ["mW", 1e-3], ["µW", 1e-6], ["nW", 1e-9], ["pW", 1e-12]];
  for (const [name, scale] of units)
    if (watts >= scale) return (watts / scale).toPrecision(3) + " " + name;
  return watts.toExponential(2) + " W";
}

// What a reading says, as the page shows it; failures and markers are words.
function describe(reading) {
  if (!reading) return ["…", ""];
  switch (reading.status) {
    case "ok":
      if (reading.dbm !== null) return [reading.dbm.toFixed(2) + " dBm", formatWatts(reading.watts)];
      if (reading.db !== null)
        return [(reading.db >= 0 ? "+" : "") + reading.db.toFixed(2) + " dB", "relative to the unit's reference"];
      return ["mode unknown", "the unit's mode could not be read"];
    case "below-floor": return ["below floor", "below the lowest power this model measures"];
    case "no-reading": return ["no reading", "this model gives no power reading"];
    default: return ["failed", ""];
  }
}

function render(view, unit) {
  view.card.dataset.state = unit.up ? "up" : "down";
  const parts = [];
  if (unit.model) parts.push(unit.model);
  if (unit.serial) parts.push("serial " + unit.serial);
  if (unit.wavelength_nm) parts.push(unit.wavelength_nm + " nm");
  if (unit.battery !== null) parts.push("battery " + unit.battery);
  view.ident.textContent = parts.join(" · ");
  if (!unit.up) {
    view.value.textContent = "down";
    view.detail.textContent = unit.last_error ? unit.last_error : "not answering; retried every second";
    return;
  }
  const [text, detail] = describe(unit.last);
  view.value.textContent = text;
  view.detail.textContent = detail;
  view.chart.options.scales.y.title.text = unit.mode === "rel" ? "dB (relative)" : "dBm";
}

// New readings since the last ones seen, page by page (the server sends
// at most 1,000 a page and the path of the next one).
async function fetchReadings(view, unit, serverNow) {
  const since = view.since || new Date(serverNow - WINDOW_S * 1000).toISOString();
  let path = "/api/units/" + unit.id + "/readings?every=" + BUCKET_MS + "ms&since=" + encodeURIComponent(since);
  for (let pages = 0; path && pages < 10; pages++) {
    const response = await fetch(path, { cache: "no-store" });
    if (!response.ok) return;
    const data = await response.json();
    for (const reading of data.readings) {
      const t = Date.parse(reading.time);
      const y = reading.status !== "ok" ? null : reading.dbm !== null ? reading.dbm : reading.db;
      view.points.push({ t, y });
    }
    if (data.readings.length) view.since = data.readings[data.readings.length - 1].time;
    view.resolution.textContent = data.resolution_seconds
      ? "each point: the first reading of " + Math.round(data.resolution_seconds * 1000) + " ms"
      : "each point: one reading";
    path = data.next;
  }
  const oldest = serverNow - WINDOW_S * 1000;
  while (view.points.length && view.points[0].t < oldest) view.points.shift();
}

function drawChart(view, serverNow) {
  view.chart.data.datasets[0].data = view.points.map((p) => ({ x: (p.t - serverNow) / 1000, y: p.y }));
  view.chart.update("none");
}

async function tick() {
  if (busy) return;
  busy = true;
  const server = document.getElementById("server");
  try {
    const response = await fetch("/api/units", { cache: "no-store" });
    const data = await response.json();
    const serverNow = Date.parse(data.time);
    for (const unit of data.units) {
      const view = views.get(unit.id) || createView(unit);
      render(view, unit);
      await fetchReadings(view, unit, serverNow);
      drawChart(view, serverNow);
    }
    server.textContent = "updated " + new Date(serverNow).toLocaleTimeString();
    server.className = "";
  } catch (error) {
    server.textContent = "server not answering";
    server.className = "lost";
  } finally {
    busy = false;
  }
}

tick();
setInterval(tick, 1000);
