#!/usr/bin/env node
// korvane-monitor in headless Chromium, driven by puppeteer-core (which uses the installed
// browser and downloads none). Every datagram and page stays on 127.0.0.1.
//
//   node monitor_test.js CASE --monitor PATH --send PATH --chromium PATH
//        [--screenshot PNG] [--rss-bound-mib N]
//
// command-line  exit statuses (usage, a port taken, Ctrl-C), the page's headers, the Host
//          check (no browser)
// page     known messages in the list and the table, a value holding markup shown as text,
//          a sine wave plotted (checked by the screenshot's pixels), pause, filter, the send
//          form (to a socket of this test's, and refused elsewhere), the saved list replayed
//          by korvane-send, a page of another origin refused the WebSocket
// flood    a flood of 3 s from one Python sender: the monitor's resident memory within the
//          bound, the page answering a query of its DOM within a second
// latency  (for measurements, not run by CTest) arrival-to-row times at 1,000 messages a
//          second: p50 and p99
// Exit status 77 when Chromium or puppeteer-core is missing.
'use strict';

const childProcess = require('child_process');
const dgram = require('dgram');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const zlib = require('zlib');

const SKIP = 77;
const args = { case: process.argv[2] };
for (let i = 3; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

let puppeteer;
if (args.case !== 'command-line') {
  try {
    puppeteer = require('puppeteer-core');
  } catch (error) {
    console.log('SKIPPED: puppeteer-core is not installed (tests/install-deps.sh runs npm ci in tests/monitor)');
    process.exit(SKIP);
  }
  if (!args.chromium || !fs.existsSync(args.chromium)) {
    console.log('SKIPPED: chromium not found (Debian package chromium)');
    process.exit(SKIP);
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const cleanups = [];
function check(condition, text) {
  if (!condition) throw new Error(text);
}

async function freeUdpPort() {
  const socket = dgram.createSocket('udp4');
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  const { port } = socket.address();
  socket.close();
  return port;
}

// A socket of the test's that collects what arrives.
async function collector() {
  const socket = dgram.createSocket('udp4');
  const received = [];
  socket.on('message', (data) => received.push(data));
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  cleanups.push(() => socket.close());
  return { port: socket.address().port, received };
}

async function startMonitor(extra, immediate = true, operand = (port) => String(port)) {
  for (let attempt = 0; attempt < 5; ++attempt) {
    const oscPort = await freeUdpPort();
    const httpPort = await freeUdpPort();
    const monitor = childProcess.spawn(args.monitor, [...(immediate ? ['--immediate'] : []), '--http', String(httpPort), ...extra, operand(oscPort)],
                                       { stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    monitor.stdout.on('data', (data) => { output += data; });
    monitor.stderr.on('data', (data) => { output += data; });
    const started = Date.now();
    while (!output.includes('the page is at') && monitor.exitCode === null && Date.now() - started < 10000) await sleep(20);
    if (output.includes('the page is at')) {
      cleanups.push(() => monitor.kill('SIGINT'));
      check(output.includes(`http://127.0.0.1:${httpPort}/`), `the start-up line names the page: ${output}`);
      return { monitor, oscPort, httpPort, url: `http://127.0.0.1:${httpPort}/`, output: () => output };
    }
    monitor.kill();
    if (!/in use/.test(output)) throw new Error(`korvane-monitor did not start: ${output}`);
  }
  throw new Error('no free ports for korvane-monitor');
}

function send(port, ...message) {
  const result = childProcess.spawnSync(args.send, ['127.0.0.1', String(port), ...message], { encoding: 'utf8' });
  check(result.status === 0, `korvane-send ${message.join(' ')}: ${result.stderr}`);
}

async function launch() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-monitor-chromium-'));
  cleanups.push(() => fs.rmSync(profile, { recursive: true, force: true }));
  const flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                 '--disable-background-networking', '--disable-component-update', '--disable-sync',
                 `--user-data-dir=${profile}`];
  if (process.getuid?.() === 0) flags.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: args.chromium, headless: true, args: flags,
                                           ignoreDefaultArgs: true, defaultViewport: { width: 1000, height: 760 } });
  cleanups.push(() => browser.close());
  return browser;
}

// Waits until fn, evaluated in the page, is true; fails naming what after timeout.
async function until(page, what, fn, arg, timeout = 5000) {
  try {
    await page.waitForFunction(fn, { timeout, polling: 20 }, arg);
  } catch (error) {
    throw new Error(`timed out waiting for ${what}`);
  }
}

const rowsOf = (page) => page.$$eval('#list tbody tr', (rows) => rows.map((row) => [...row.cells].map((cell) => cell.textContent)));
const tableOf = (page) => page.$$eval('#table tbody tr', (rows) => rows.map((row) => [...row.cells].slice(1).map((cell) => cell.textContent)));
const hasRow = (address) => `[...document.querySelectorAll('#list tbody tr')].some((row) => row.cells[2].textContent === ${JSON.stringify(address)})`;

// The pixels of a PNG screenshot (8-bit RGB or RGBA, not interlaced), as rows of RGBA.
function decodePng(buffer) {
  check(buffer.readUInt32BE(12) === 0x49484452, 'a PNG');
  let offset = 8, width = 0, height = 0, channels = 0;
  const data = [];
  while (offset < buffer.length) {
    const length = buffer.readUInt32BE(offset);
    const type = buffer.toString('latin1', offset + 4, offset + 8);
    const body = buffer.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      check(body[8] === 8 && (body[9] === 2 || body[9] === 6) && body[12] === 0, 'an 8-bit RGB(A) PNG');
      channels = body[9] === 6 ? 4 : 3;
    } else if (type === 'IDAT') {
      data.push(body);
    }
    offset += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(width * height * 4);
  let previous = Buffer.alloc(stride);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let x = 0; x < stride; ++x) {
      const a = x >= channels ? line[x - channels] : 0, b = previous[x], c = x >= channels ? previous[x - channels] : 0;
      let predictor = 0;
      if (filter === 1) predictor = a;
      else if (filter === 2) predictor = b;
      else if (filter === 3) predictor = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      line[x] = (line[x] + predictor) & 0xFF;
    }
    for (let x = 0; x < width; ++x) {
      for (let k = 0; k < 4; ++k) pixels[(y * width + x) * 4 + k] = k < channels ? line[x * channels + k] : 255;
    }
    previous = line;
  }
  return { width, height, pixels };
}

// The curve in a plot's screenshot: for each column, the mean row of the first series'
// colour (#1f77b4, give or take the anti-aliasing), or null.
function traceCurve(image) {
  const curve = [];
  for (let x = 0; x < image.width; ++x) {
    let sum = 0, count = 0;
    for (let y = 0; y < image.height; ++y) {
      const i = (y * image.width + x) * 4;
      const [r, g, b] = [image.pixels[i], image.pixels[i + 1], image.pixels[i + 2]];
      if (b > 120 && b - r > 60 && b - g > 20) { sum += y; ++count; }
    }
    curve.push(count ? sum / count : null);
  }
  return curve;
}

// An OSC message as bytes: the test's own encoding, to compare with what the form sent.
function oscMessage(address, tags, ...values) {
  const padded = (text) => { const bytes = Buffer.from(text + '\0'); return Buffer.concat([bytes, Buffer.alloc((4 - bytes.length % 4) % 4)]); };
  const parts = [padded(address), padded(',' + tags)];
  [...tags].forEach((tag, i) => {
    const value = Buffer.alloc(4);
    if (tag === 'i') value.writeInt32BE(values[i]); else value.writeFloatBE(values[i]);
    parts.push(value);
  });
  return Buffer.concat(parts);
}

async function pageCase() {
  const destination = await collector();
  const elsewhere = await collector();
  const { oscPort, url } = await startMonitor(['--allow-send', `127.0.0.1:${destination.port}`]);
  const browser = await launch();
  const page = await browser.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  page.on('console', (message) => { if (message.type() === 'error') problems.push(message.text()); });
  page.on('requestfailed', (request) => problems.push(`request failed: ${request.url()}`));
  const requested = new Set();
  page.on('request', (request) => requested.add(new URL(request.url()).origin));
  await page.goto(url);
  await until(page, 'the WebSocket', () => document.getElementById('connection').textContent === 'connected');

  // Known messages, through the list's rows and the table's values.
  send(oscPort, '/known/a', 'ifs', '42', '0.5', 'hello world');
  send(oscPort, '/known/b', 'hTN', '-7000000000');
  send(oscPort, '/known/a', 'ifs', '43', '-1.25', 'again');
  await until(page, 'three rows', () => document.querySelectorAll('#list tbody tr').length === 3);
  const rows = await rowsOf(page);
  const expectedRows = [['127.0.0.1', '/known/a', 'ifs', '43 -1.25 "again"'],
                        ['127.0.0.1', '/known/b', 'hTN', '-7000000000 true nil'],
                        ['127.0.0.1', '/known/a', 'ifs', '42 0.5 "hello world"']];
  rows.forEach((row, i) => {
    check(/^\d\d:\d\d:\d\d\.\d\d\d$/.test(row[0]), `an arrival time: ${row[0]}`);
    const [host] = row[1].split(':');
    check(JSON.stringify([host, ...row.slice(2)]) === JSON.stringify(expectedRows[i]), `row ${i}: ${JSON.stringify(row)}`);
  });
  await until(page, 'the table', () => document.querySelectorAll('#table tbody tr').length === 2 &&
                                       document.querySelector('#table tbody tr').cells[4].textContent === '2');
  const table = await tableOf(page);
  check(JSON.stringify(table.map((row) => row.slice(0, 4))) ===
        JSON.stringify([['/known/a', 'ifs', '43 -1.25 "again"', '2'], ['/known/b', 'hTN', '-7000000000 true nil', '1']]),
        `the table: ${JSON.stringify(table)}`);

  // Markup in a value is text.
  const markup = '<script>window.injected=1</script><img src=x onerror="window.injected=2">';
  send(oscPort, '/markup', 's', markup);
  await until(page, 'the markup row', hasRow('/markup'));
  const shown = await page.$eval('#list tbody tr', (row) => [row.cells[4].textContent, row.cells[4].children.length]);
  check(shown[0] === `"${markup.replace(/"/g, '\\"')}"` && shown[1] === 0, `markup shown as text: ${JSON.stringify(shown)}`);
  check(await page.evaluate(() => window.injected === undefined && document.querySelectorAll('img').length === 0),
        'the markup ran or made an element');

  // Pause: nothing is listed while paused, the counts go on; resume lists again.
  const datagramsBefore = await page.$eval('#stats', (element) => element.textContent);
  await page.click('#pause');
  await until(page, 'the Resume button', () => document.getElementById('pause').textContent === 'Resume');
  await sleep(100);
  send(oscPort, '/paused/hidden', 'i', '1');
  await until(page, 'the counts to go on', (before) => document.getElementById('stats').textContent !== before &&
                                                       /^\d+ messages written/.test(document.getElementById('stats').textContent), datagramsBefore);
  await sleep(300);
  check(!(await page.evaluate(hasRow('/paused/hidden'))), 'a message listed while paused');
  await page.click('#pause');
  await sleep(100);
  send(oscPort, '/paused/shown', 'i', '2');
  await until(page, 'the row after resuming', hasRow('/paused/shown'));
  check(!(await page.evaluate(hasRow('/paused/hidden'))), 'the paused message came after resuming');

  // Filter, by pattern, on the server: the page does not even learn the other address.
  await page.type('#filter', '/only/{x,y}');
  await page.click('#apply-filter');
  await sleep(200);
  send(oscPort, '/other/x', 'i', '3');
  send(oscPort, '/only/y', 'i', '4');
  await until(page, 'the filtered row', hasRow('/only/y'));
  await sleep(200);
  check(!(await page.evaluate(() => window.korvaneMonitor.state.addresses.has('/other/x'))), 'the filter let /other/x through');
  await page.$eval('#filter', (input) => { input.value = '/only/[bad'; });
  await page.click('#apply-filter');
  await until(page, 'the malformed pattern refused', () => /not an OSC address pattern/.test(document.getElementById('error').textContent));
  await page.$eval('#filter', (input) => { input.value = ''; });
  await page.click('#apply-filter');
  await until(page, 'the error cleared', () => document.getElementById('error').textContent === '');

  // The send form, to the one destination allowed; any other is refused.
  check(await page.$eval('#send-section', (section) => !section.hidden), 'the send form is hidden');
  await page.$eval('#send-address', (input) => { input.value = '/from/page'; });
  await page.type('#send-types', 'if');
  await page.type('#send-values', '7 2.5');
  await page.click('#send-form button');
  await until(page, 'the sent reply', () => /^sent 24 bytes to 127\.0\.0\.1:/.test(document.getElementById('send-status').textContent));
  await sleep(100);
  check(destination.received.length === 1 && destination.received[0].equals(oscMessage('/from/page', 'if', 7, 2.5)),
        `the form's message: ${destination.received.map((d) => d.toString('hex'))}`);
  await page.evaluate((port) => window.korvaneMonitor.state.socket.send(JSON.stringify(
    { COMMAND: 'SEND', DATA: { to: `127.0.0.1:${port}`, address: '/relay', types: 'i', values: ['1'] } })), elsewhere.port);
  await until(page, 'the refusal', () => /not a destination/.test(document.getElementById('send-status').textContent));
  await sleep(200);
  check(elsewhere.received.length === 0 && destination.received.length === 1, 'the monitor sent to a destination not allowed');

  // Saved as korvane-dump --time text, which korvane-send --replay sends again.
  const saved = await page.evaluate(() => window.korvaneMonitor.savedLines());
  const savedLines = saved.split('\n').filter((line) => line);
  check(/^[0-9a-f]{8}\.[0-9a-f]{8} \/known\/a ifs 42 0\.5 "hello world"$/.test(savedLines[0]), `the saved text: ${savedLines[0]}`);
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-monitor-')), 'saved.txt');
  fs.writeFileSync(file, saved);
  const replay = childProcess.spawnSync(args.send, ['--replay', file, '--speed', '1000', '127.0.0.1', String(destination.port)], { encoding: 'utf8' });
  check(replay.status === 0, `korvane-send --replay: ${replay.stderr}`);
  await sleep(200);
  check(destination.received.length === 1 + savedLines.length, `replayed ${destination.received.length - 1} of ${savedLines.length}`);
  check(destination.received[1].toString('latin1').startsWith('/known/a\0'), 'the replay begins with /known/a');

  // A sine wave on one address, plotted: the curve in the screenshot crosses its middle
  // about twice a period.
  send(oscPort, '/sine', 'f', '0');
  await until(page, 'the /sine row', () => document.querySelector('#table tr[data-address="/sine"] input') !== null);
  await page.click('#table tr[data-address="/sine"] input');
  await until(page, 'the plot', () => document.querySelector('.plot canvas') !== null);
  await page.$eval('#window', (input) => { input.value = '5'; input.dispatchEvent(new Event('change')); });
  const samples = 120, seconds = 4, periods = 4;
  const start = Date.now();
  for (let n = 0; n < samples; ++n) {
    while (Date.now() - start < n * seconds * 1000 / samples) await sleep(2);
    send(oscPort, '/sine', 'f', String(Math.sin(2 * Math.PI * periods * n / samples).toFixed(4)));
  }
  await until(page, 'the last sample', () => window.korvaneMonitor.state.addresses.get('/sine').count === 121);
  await sleep(100);
  const canvas = await page.$('.plot canvas');
  const image = decodePng(await canvas.screenshot());
  const curve = traceCurve(image);
  const covered = curve.filter((y) => y !== null);
  const middle = image.height / 2;
  let crossings = 0;
  let side = 0;
  for (const y of covered) {
    const now = y < middle - 4 ? -1 : y > middle + 4 ? 1 : 0;
    if (now !== 0 && side !== 0 && now !== side) ++crossings;
    if (now !== 0) side = now;
  }
  const spread = Math.max(...covered) - Math.min(...covered);
  check(covered.length > image.width * 0.6, `the curve covers ${covered.length} of ${image.width} columns`);
  check(spread > image.height * 0.6, `the curve spans ${spread} of ${image.height} rows`);
  check(crossings >= 2 * periods - 2 && crossings <= 2 * periods + 1, `the curve crosses its middle ${crossings} times`);
  console.log(`plot: ${covered.length} of ${image.width} columns, a span of ${spread.toFixed(0)} of ${image.height} rows, ${crossings} crossings`);
  if (args.screenshot) {
    await page.screenshot({ path: args.screenshot, clip: { x: 0, y: 0, width: 1000, height: 760 } });
    console.log(`screenshot: ${args.screenshot} (${fs.statSync(args.screenshot).size} bytes)`);
  }

  // A page of another origin cannot open the WebSocket; the page's own origin can.
  const foreign = http.createServer((request, response) => {
    response.setHeader('Content-Type', 'text/html');
    response.end('<!doctype html><title>elsewhere</title>');
  });
  await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));
  cleanups.push(() => foreign.close());
  const other = await browser.newPage();
  const tryOpen = (target) => new Promise((resolve) => {
    const socket = new WebSocket(target);
    socket.onopen = () => { socket.close(); resolve('open'); };
    socket.onerror = () => resolve('refused');
  });
  await other.goto(`http://127.0.0.1:${foreign.address().port}/`);
  const fromElsewhere = await other.evaluate(tryOpen, `ws://127.0.0.1:${new URL(url).port}/`);
  await other.goto(`http://localhost:${foreign.address().port}/`);
  const fromLocalhost = await other.evaluate(tryOpen, `ws://127.0.0.1:${new URL(url).port}/`);
  const fromItself = await page.evaluate(tryOpen, `ws://127.0.0.1:${new URL(url).port}/`);
  check(fromElsewhere === 'refused' && fromLocalhost === 'refused' && fromItself === 'open',
        `WebSocket from another origin: ${fromElsewhere}, ${fromLocalhost}; from the page's: ${fromItself}`);

  // Over TCP: korvane-send's connections in either framing, each detected, listed as UDP
  // messages are, and reported on standard error as they open and close.
  const tcp = await startMonitor([], true, (port) => `osc.tcp://127.0.0.1:${port}`);
  check(/\(OSC on tcp port \d+\)/.test(tcp.output()), `the start-up line names TCP: ${tcp.output()}`);
  const tcpPage = await browser.newPage();
  tcpPage.on('pageerror', (error) => problems.push(error.message));
  await tcpPage.goto(tcp.url);
  await until(tcpPage, 'the TCP page\'s WebSocket', () => document.getElementById('connection').textContent === 'connected');
  for (const framing of ['length', 'slip']) {
    const result = childProcess.spawnSync(args.send, ['--framing', framing, `osc.tcp://127.0.0.1:${tcp.oscPort}`,
                                                      `/tcp/${framing}`, 'is', '7', framing], { encoding: 'utf8' });
    check(result.status === 0, `korvane-send --framing ${framing} osc.tcp://: ${result.stderr}`);
  }
  await until(tcpPage, 'two rows over TCP', () => document.querySelectorAll('#list tbody tr').length === 2);
  const tcpRows = (await rowsOf(tcpPage)).map((row) => [row[1].split(':')[0], ...row.slice(2)]);
  check(JSON.stringify(tcpRows) === JSON.stringify([['127.0.0.1', '/tcp/slip', 'is', '7 "slip"'],
                                                    ['127.0.0.1', '/tcp/length', 'is', '7 "length"']]),
        `the rows over TCP: ${JSON.stringify(tcpRows)}`);
  const started = Date.now();
  while ((tcp.output().match(/closed: peer closed/g) || []).length < 2 && Date.now() - started < 5000) await sleep(20);
  const reports = tcp.output().split('\n').filter((line) => /^korvane-monitor: connection from /.test(line));
  check(reports.length === 4 && reports.filter((line) => /^korvane-monitor: connection from 127\.0\.0\.1:\d+ closed: peer closed$/.test(line)).length === 2,
        `the connections reported: ${JSON.stringify(reports)}`);
  await tcpPage.close();

  const origins = [...requested].filter((origin) => origin !== new URL(url).origin);
  check(origins.length === 0, `the page loaded from elsewhere: ${origins}`);
  check(problems.length === 0, `the page reported: ${problems.join('; ')}`);
}

function rssKib(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

async function openMonitorPage(url) {
  const browser = await launch();
  const page = await browser.newPage();
  await page.goto(url);
  await until(page, 'the WebSocket', () => document.getElementById('connection').textContent === 'connected');
  return page;
}

function runSender(...senderArgs) {
  return new Promise((resolve, reject) => {
    const sender = childProcess.spawn('python3', [path.join(__dirname, 'senders.py'), ...senderArgs], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    sender.stdout.on('data', (data) => { out += data; });
    sender.on('exit', (status) => (status === 0 ? resolve(Number(out)) : reject(new Error(`senders.py ${senderArgs[0]}: ${status}`))));
  });
}

function get(url, host) {
  return new Promise((resolve, reject) => {
    const request = http.get(url, { headers: host ? { Host: host } : {} }, (response) => {
      let body = '';
      response.on('data', (data) => { body += data; });
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body }));
    });
    request.on('error', reject);
  });
}

async function commandLineCase() {
  const usage = childProcess.spawnSync(args.monitor, ['--stats', '9000'], { encoding: 'utf8' });
  check(usage.status === 2 && /--stats/.test(usage.stderr), `a usage error: ${usage.status} ${usage.stderr}`);
  const { monitor, oscPort, httpPort, url } = await startMonitor([]);
  const taken = childProcess.spawnSync(args.monitor, ['--http', String(httpPort), String(await freeUdpPort())], { encoding: 'utf8' });
  check(taken.status === 1 && /http port/.test(taken.stderr), `the page's port taken: ${taken.status} ${taken.stderr}`);
  const oscTaken = childProcess.spawnSync(args.monitor, ['--http', String(await freeUdpPort()), String(oscPort)], { encoding: 'utf8' });
  check(oscTaken.status === 1 && /Address already in use/.test(oscTaken.stderr), `the OSC port taken: ${oscTaken.status} ${oscTaken.stderr}`);
  for (const asset of ['', 'monitor.js', 'monitor.css']) {
    const answer = await get(url + asset);
    check(answer.status === 200 && answer.body.length > 100, `GET /${asset}: ${answer.status}`);
    check(/^default-src 'none'; script-src 'self';/.test(answer.headers['content-security-policy']) &&
          !/unsafe-inline/.test(answer.headers['content-security-policy']), `GET /${asset}: ${answer.headers['content-security-policy']}`);
  }
  const page = await get(url);
  check(!/<script>|\son[a-z]+=/.test(page.body), 'inline script in the page');
  check((await get(url, `attacker.example:${httpPort}`)).status === 403, 'a foreign Host answered');
  check((await get(url + 'nothing')).status === 404, 'a file served that is not the page\'s');
  monitor.kill('SIGINT');
  const status = await new Promise((resolve) => monitor.on('exit', (code) => resolve(code)));
  check(status === 0, `the status after Ctrl-C: ${status}`);
}

async function floodCase() {
  // The bound the guide states: 16 MiB, and 3 MiB for each page open (one here).
  const bound = (16 + 3) * 1024;
  const { monitor, oscPort, url } = await startMonitor([], false);
  const page = await openMonitorPage(url);
  check(await page.$eval('#send-section', (section) => section.hidden), 'the send form shown without --allow-send');
  send(oscPort, '/synth/1/freq', 'if', '1', '1');
  await until(page, 'the first row', hasRow('/synth/1/freq'));
  await page.click('#table tr[data-address="/synth/1/freq"] input').catch(() => {});
  const idle = rssKib(monitor.pid);
  let peak = idle;
  const sampler = setInterval(() => { peak = Math.max(peak, rssKib(monitor.pid)); }, 50);
  const seconds = 3;
  const flooding = runSender('flood', String(oscPort), String(seconds));
  await sleep(1500);
  const asked = Date.now();
  const rowCount = await page.evaluate(() => document.querySelectorAll('#list tbody tr').length);
  const answered = Date.now() - asked;
  const sent = await flooding;
  await sleep(1000);
  clearInterval(sampler);
  peak = Math.max(peak, rssKib(monitor.pid));
  // The counts once they have settled: the page reads them behind the flood's frames.
  let stats = '';
  for (let previous = null; stats !== previous; await sleep(600)) {
    previous = stats;
    stats = await page.$eval('#stats', (element) => element.textContent);
  }
  const dropped = await page.$eval('#dropped', (element) => element.textContent);
  const kernel = Number(/(\d+) dropped by the system$/.exec(stats)[1]);
  const received = Number(/(\d+) datagrams received/.exec(stats)[1]);
  console.log(`flood: ${sent} datagrams sent in ${seconds} s by one Python process (${Math.round(sent / seconds)}/s), ` +
              `${received} received, ${kernel} dropped by the kernel, ${dropped} messages dropped for the page; ` +
              `resident ${Math.round(idle / 1024)} MiB idle, ${(peak / 1024).toFixed(1)} MiB at most (bound ${bound / 1024} MiB); ` +
              `a DOM query (${rowCount} rows) answered in ${answered} ms`);
  // Every datagram sent (and the first message) received or counted as dropped; the
  // flooder does not count the sends the system refused, which loopback hardly ever does.
  const flooded = received - 1 + kernel;
  check(flooded <= sent && flooded >= sent * 0.99, `datagrams: ${sent} sent, ${received - 1} received, ${kernel} dropped`);
  check(peak <= bound, `resident memory ${peak} KiB, past the bound of ${bound} KiB`);
  check(answered < 1000, `the page took ${answered} ms to answer`);
  check(rowCount > 0 && rowCount <= 500, `${rowCount} rows in the list`);
}

async function latencyCase() {
  const { oscPort, url } = await startMonitor([]);
  const page = await openMonitorPage(url);
  const rate = Number(args.rate || 1000), seconds = Number(args.seconds || 5);
  await page.evaluate(() => { window.korvaneMonitor.state.latencies.length = 0; window.korvaneMonitor.state.latencyNext = 0; });
  const sent = await runSender('paced', String(oscPort), String(rate), String(seconds));
  await sleep(500);
  const latencies = (await page.evaluate(() => window.korvaneMonitor.latencies())).sort((a, b) => a - b);
  const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
  console.log(`latency at ${rate} messages/s for ${seconds} s: ${latencies.length} rows of ${sent} sent; ` +
              `arrival to row p50 ${at(0.5).toFixed(2)} ms, p99 ${at(0.99).toFixed(2)} ms, max ${latencies[latencies.length - 1].toFixed(2)} ms`);
}

(async () => {
  let status = 0;
  try {
    const cases = { 'command-line': commandLineCase, page: pageCase, flood: floodCase, latency: latencyCase };
    check(cases[args.case], `unknown case ${args.case}`);
    await cases[args.case]();
    console.log(`${args.case}: passed`);
  } catch (error) {
    console.log(`FAILED: ${error.message}`);
    status = 1;
  }
  for (const cleanup of cleanups.reverse()) {
    try { await cleanup(); } catch (error) { /* already gone */ }
  }
  process.exit(status);
})();
