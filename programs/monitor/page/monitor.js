// The monitor's page. Everything that came from the network reaches the document as text
// (textContent), never as markup. The list, the table and the plots' histories are bounded.
'use strict';

const kMaxAddresses = 1000;      // rows of the address table
const kPlotSamples = 8192;       // per plotted address, a ring of samples
const kPlotSeries = 8;           // numeric arguments drawn per address
const kLatencySamples = 20000;   // arrival-to-row times kept for inspection
const kColours = ['#1f77b4', '#d62728', '#2ca02c', '#ff7f0e', '#9467bd', '#8c564b', '#e377c2', '#17becf'];

const $ = (id) => document.getElementById(id);

const state = {
  socket: null,
  paused: false,
  filter: '',
  maxRows: 500,
  windowMs: 10000,
  lines: [],          // a ring of the dump lines shown, for saving
  lineStart: 0,
  addresses: new Map(),  // address -> {types, values, count, rateCount, rateTime, rate, row}
  plots: new Map(),      // address -> plot
  dropped: 0,
  clockOffset: -Infinity,  // the server's clock less ours, as closely as arrivals tell
  latencies: [],
  latencyNext: 0,
  tableDirty: false,
};

function text(tag, content, className) {
  const element = document.createElement(tag);
  element.textContent = content;
  if (className) element.className = className;
  return element;
}

// A dump line: STAMP [@BUNDLE] ADDRESS [TYPES [VALUES]]. The line's escapes leave no space
// in an address, and type tags have none.
function splitLine(line) {
  let rest = line;
  const cut = () => {
    const i = rest.indexOf(' ');
    const word = i < 0 ? rest : rest.slice(0, i);
    rest = i < 0 ? '' : rest.slice(i + 1);
    return word;
  };
  const stamp = cut();
  let bundle = '';
  if (rest.startsWith('@')) bundle = cut().slice(1);
  const address = cut();
  const types = cut();
  return { stamp, bundle, address, types, values: rest };
}

function clockText(ms) {
  const date = new Date(ms);
  const pad = (n, w) => String(n).padStart(w, '0');
  return `${pad(date.getHours(), 2)}:${pad(date.getMinutes(), 2)}:${pad(date.getSeconds(), 2)}.` +
         pad(date.getMilliseconds(), 3);
}

function now() {
  return performance.timeOrigin + performance.now();
}

function rememberLine(line) {
  if (state.lines.length < state.maxRows) {
    state.lines.push(line);
  } else {
    state.lines[state.lineStart] = line;
    state.lineStart = (state.lineStart + 1) % state.lines.length;
  }
}

function savedLines() {
  const ordered = state.lines.slice(state.lineStart).concat(state.lines.slice(0, state.lineStart));
  return ordered.map((line) => line + '\n').join('');
}

function trimList() {
  const body = $('list').tBodies[0];
  while (body.rows.length > state.maxRows) body.deleteRow(body.rows.length - 1);
  if (state.lines.length > state.maxRows) {
    const ordered = savedLines().split('\n').slice(0, -1);
    state.lines = ordered.slice(ordered.length - state.maxRows);
    state.lineStart = 0;
  }
}

function onMessages(frame) {
  state.dropped = frame.dropped;
  $('dropped').textContent = String(frame.dropped);
  if (state.paused) return;
  const records = frame.messages;
  const fragment = document.createDocumentFragment();
  const first = Math.max(0, records.length - state.maxRows);
  const arrived = now();
  for (let i = 0; i < records.length; ++i) {
    const record = records[i];
    state.clockOffset = Math.max(state.clockOffset, record.t - arrived);
    const parts = splitLine(record.line);
    noteAddress(parts, record);
    if (i < first) continue;
    const row = document.createElement('tr');
    row.appendChild(text('td', clockText(record.t)));
    row.appendChild(text('td', record.from));
    row.appendChild(text('td', parts.address));
    row.appendChild(text('td', parts.types));
    row.appendChild(text('td', parts.values));
    fragment.insertBefore(row, fragment.firstChild);
    rememberLine(record.line);
  }
  const body = $('list').tBodies[0];
  body.insertBefore(fragment, body.firstChild);
  trimList();
  const inserted = now();
  for (let i = first; i < records.length; ++i) {
    state.latencies[state.latencyNext] = inserted - records[i].t;
    state.latencyNext = (state.latencyNext + 1) % kLatencySamples;
  }
}

function noteAddress(parts, record) {
  let entry = state.addresses.get(parts.address);
  if (!entry) {
    if (state.addresses.size >= kMaxAddresses) {
      // The least recently seen address leaves the table.
      let oldest = null;
      for (const [key, value] of state.addresses) {
        if (!oldest || value.seen < oldest[1].seen) oldest = [key, value];
      }
      removePlot(oldest[0]);
      if (oldest[1].row) oldest[1].row.remove();
      state.addresses.delete(oldest[0]);
    }
    entry = { count: 0, rateCount: 0, rateTime: record.t, rate: 0, row: null };
    state.addresses.set(parts.address, entry);
  }
  entry.types = parts.types;
  entry.values = parts.values;
  entry.count += record.n;
  entry.seen = record.t;
  state.tableDirty = true;
  const plot = state.plots.get(parts.address);
  if (plot) addSample(plot, record.t, record.v);
}

function updateTable() {
  const body = $('table').tBodies[0];
  const time = now() + state.clockOffset;
  const sorted = [...state.addresses.keys()].sort();
  let previous = null;
  for (const address of sorted) {
    const entry = state.addresses.get(address);
    if (time - entry.rateTime >= 1000) {
      entry.rate = (entry.count - entry.rateCount) * 1000 / (time - entry.rateTime);
      entry.rateCount = entry.count;
      entry.rateTime = time;
    }
    if (!entry.row) {
      entry.row = document.createElement('tr');
      entry.row.dataset.address = address;
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.addEventListener('change', () => (box.checked ? addPlot(address) : removePlot(address)));
      const cell = document.createElement('td');
      cell.appendChild(box);
      entry.row.appendChild(cell);
      for (let i = 0; i < 5; ++i) entry.row.appendChild(text('td', ''));
      entry.row.cells[1].textContent = address;
    }
    entry.row.cells[2].textContent = entry.types;
    entry.row.cells[3].textContent = entry.values;
    entry.row.cells[4].textContent = String(entry.count);
    entry.row.cells[5].textContent = entry.rate.toFixed(1);
    const wanted = previous ? previous.nextSibling : body.firstChild;
    if (wanted !== entry.row) body.insertBefore(entry.row, wanted);
    previous = entry.row;
  }
}

function addPlot(address) {
  if (state.plots.has(address)) return;
  const holder = document.createElement('div');
  holder.className = 'plot';
  holder.dataset.address = address;
  holder.appendChild(text('div', address, 'title'));
  const canvas = document.createElement('canvas');
  canvas.width = 480;
  canvas.height = 160;
  holder.appendChild(canvas);
  $('plots').appendChild(holder);
  state.plots.set(address, {
    holder, canvas,
    times: new Float64Array(kPlotSamples),
    values: new Float64Array(kPlotSamples * kPlotSeries),
    series: 0, next: 0, size: 0,
  });
}

function removePlot(address) {
  const plot = state.plots.get(address);
  if (!plot) return;
  plot.holder.remove();
  state.plots.delete(address);
}

function addSample(plot, t, values) {
  const at = plot.next;
  plot.times[at] = t;
  const count = Math.min(values.length, kPlotSeries);
  plot.series = Math.max(plot.series, count);
  for (let i = 0; i < kPlotSeries; ++i) {
    const v = i < count ? values[i] : null;
    plot.values[at * kPlotSeries + i] = v === null ? NaN : v;
  }
  plot.next = (at + 1) % kPlotSamples;
  plot.size = Math.min(plot.size + 1, kPlotSamples);
}

function drawPlot(plot, right) {
  const { canvas } = plot;
  const context = canvas.getContext('2d');
  const width = canvas.width, height = canvas.height;
  context.fillStyle = '#ffffff';
  context.fillRect(0, 0, width, height);
  const left = right - state.windowMs;
  let low = Infinity, high = -Infinity;
  const oldest = (plot.next - plot.size + kPlotSamples) % kPlotSamples;
  for (let k = 0; k < plot.size; ++k) {
    const j = (oldest + k) % kPlotSamples;
    if (plot.times[j] < left) continue;
    for (let s = 0; s < plot.series; ++s) {
      const v = plot.values[j * kPlotSeries + s];
      if (v < low) low = v;
      if (v > high) high = v;
    }
  }
  context.strokeStyle = '#e0e0e0';
  context.beginPath();
  context.moveTo(0, height / 2);
  context.lineTo(width, height / 2);
  context.stroke();
  if (!(low <= high)) return;
  if (low === high) { low -= 1; high += 1; }
  const margin = (high - low) * 0.05;
  low -= margin; high += margin;
  context.lineWidth = 1.5;
  for (let s = 0; s < plot.series; ++s) {
    context.strokeStyle = kColours[s];
    context.beginPath();
    let drawing = false;
    for (let k = 0; k < plot.size; ++k) {
      const j = (oldest + k) % kPlotSamples;
      const t = plot.times[j];
      const v = plot.values[j * kPlotSeries + s];
      if (t < left || Number.isNaN(v)) { drawing = false; continue; }
      const x = (t - left) / state.windowMs * width;
      const y = height - (v - low) / (high - low) * height;
      if (drawing) context.lineTo(x, y); else context.moveTo(x, y);
      drawing = true;
    }
    context.stroke();
  }
  context.fillStyle = '#555';
  context.font = '11px monospace';
  context.fillText(String(+high.toPrecision(4)), 3, 11);
  context.fillText(String(+low.toPrecision(4)), 3, height - 3);
}

let lastTable = 0;
function frame() {
  const time = now();
  // Four times a second while messages come, and each second for the rates after they stop.
  if ((state.tableDirty && time - lastTable > 250) || time - lastTable > 1000) {
    state.tableDirty = false;
    lastTable = time;
    updateTable();
  }
  const right = time + (Number.isFinite(state.clockOffset) ? state.clockOffset : 0);
  for (const plot of state.plots.values()) drawPlot(plot, right);
  requestAnimationFrame(frame);
}

function sendCommand(command, data) {
  if (state.socket && state.socket.readyState === WebSocket.OPEN) {
    state.socket.send(JSON.stringify({ COMMAND: command, DATA: data }));
  }
}

function configure() {
  sendCommand('MONITOR', { filter: state.filter, paused: state.paused });
}

function onHello(hello) {
  $('listen').textContent = `korvane-monitor ${hello.version}, OSC on ${hello.listen}`;
  $('error').textContent = hello.error;
  const select = $('send-to');
  if (select.options.length === 0) {
    for (const destination of hello.allowSend) {
      const option = text('option', destination);
      option.value = destination;
      select.appendChild(option);
    }
  }
  $('send-section').hidden = hello.allowSend.length === 0;
}

// The values field: words separated by spaces, "double quotes" around one with spaces.
function splitValues(field) {
  const words = [];
  const pattern = /"((?:[^"\\]|\\.)*)"|(\S+)/g;
  let match;
  while ((match = pattern.exec(field)) !== null) {
    words.push(match[1] !== undefined ? match[1].replace(/\\(.)/g, '$1') : match[2]);
  }
  return words;
}

function connect() {
  const socket = new WebSocket(`ws://${location.host}/`);
  state.socket = socket;
  socket.addEventListener('open', () => {
    $('connection').textContent = 'connected';
    $('connection').className = 'state open';
    configure();
  });
  socket.addEventListener('close', () => {
    $('connection').textContent = 'disconnected';
    $('connection').className = 'state closed';
    state.socket = null;
    setTimeout(connect, 1000);
  });
  socket.addEventListener('message', (event) => {
    if (typeof event.data !== 'string') return;
    const message = JSON.parse(event.data);
    if (message.type === 'messages') onMessages(message);
    else if (message.type === 'stats') $('stats').textContent = message.text;
    else if (message.type === 'hello') onHello(message);
    else if (message.type === 'sent') $('send-status').textContent = `sent ${message.bytes} bytes to ${message.to}`;
    else if (message.type === 'error') $('send-status').textContent = message.text;
  });
}

function setUp() {
  $('apply-filter').addEventListener('click', () => {
    state.filter = $('filter').value.trim();
    configure();
  });
  $('filter').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') $('apply-filter').click();
  });
  $('pause').addEventListener('click', () => {
    state.paused = !state.paused;
    $('pause').textContent = state.paused ? 'Resume' : 'Pause';
    configure();
  });
  $('clear').addEventListener('click', () => {
    $('list').tBodies[0].replaceChildren();
    state.lines = [];
    state.lineStart = 0;
  });
  $('save').addEventListener('click', () => {
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob([savedLines()], { type: 'text/plain' }));
    link.download = 'korvane-monitor.txt';
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 1000);
  });
  $('rows').addEventListener('change', () => {
    state.maxRows = Math.max(10, Math.min(10000, Number($('rows').value) || 500));
    trimList();
  });
  $('window').addEventListener('change', () => {
    state.windowMs = Math.max(1, Math.min(300, Number($('window').value) || 10)) * 1000;
  });
  $('send-form').addEventListener('submit', (event) => {
    event.preventDefault();
    sendCommand('SEND', {
      to: $('send-to').value,
      address: $('send-address').value,
      types: $('send-types').value.trim(),
      values: splitValues($('send-values').value),
    });
  });
  connect();
  requestAnimationFrame(frame);
}

// For inspection (and the tests): the saved text and the arrival-to-row times.
window.korvaneMonitor = { state, savedLines, latencies: () => state.latencies.slice() };

setUp();
