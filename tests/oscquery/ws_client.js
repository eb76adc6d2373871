// The WebSocket side of the address-space server, from Node's `ws` client; OSC packets are
// written and read with osc.js. Usage: node ws_client.js PORT ALLOWED_ORIGIN
// Exits 0 when every check passed, 1 (with the failures) otherwise.
"use strict";
const WebSocket = require("ws");
const osc = require("osc");

const port = Number(process.argv[2]);
const allowedOrigin = process.argv[3];
const url = `ws://127.0.0.1:${port}/`;
const failures = [];

function check(condition, text) {
  if (!condition) failures.push(text);
}

// A client whose frames are read in order: next() gives the next frame (text as the parsed
// object, binary as the OSC packet osc.js reads), failing after 5 s.
function connect(options) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(url, options);
    const frames = [];
    const waiting = [];
    socket.on("message", (data, isBinary) => {
      const frame = isBinary ? { osc: osc.readPacket(new Uint8Array(data), { metadata: false }) }
                             : { json: JSON.parse(data.toString()) };
      if (waiting.length) waiting.shift()(frame); else frames.push(frame);
    });
    socket.next = () => new Promise((done, fail) => {
      if (frames.length) return done(frames.shift());
      const timer = setTimeout(() => fail(new Error("no frame within 5 s")), 5000);
      waiting.push((frame) => { clearTimeout(timer); done(frame); });
    });
    socket.sendOsc = (packet) => socket.send(Buffer.from(osc.writePacket(packet)), { binary: true });
    socket.command = (command, data) => socket.send(JSON.stringify({ COMMAND: command, DATA: data }));
    socket.on("open", () => resolve(socket));
    socket.on("unexpected-response", (request, response) => reject({ status: response.statusCode }));
    socket.on("error", (error) => reject(error));
  });
}

function refusal(options) {
  return connect(options).then((socket) => { socket.close(); return 101; },
                                (error) => error.status);
}

function closed(socket) {
  return new Promise((resolve) => socket.on("close", (code) => resolve(code)));
}

const velocity = "/avatar/parameters/VelocityX";
const viseme = "/avatar/parameters/Viseme";

async function main() {
  const a = await connect();
  const b = await connect();

  // LISTEN: a value set by a binary OSC frame through the dispatcher comes back.
  a.command("LISTEN", velocity);
  a.sendOsc({ address: velocity, args: [{ type: "f", value: 0.75 }] });
  let frame = await a.next();
  check(frame.osc && frame.osc.address === velocity && frame.osc.args[0] === 0.75,
        `LISTEN: ${JSON.stringify(frame)}`);

  // Frames that are no command, and unknown commands, are ignored; IGNORE stops the values.
  a.send("not json");
  a.command("NO_SUCH_COMMAND", velocity);
  a.command("IGNORE", velocity);
  a.sendOsc({ address: velocity, args: [{ type: "f", value: 0.5 }] });
  a.command("LISTEN", viseme);
  a.sendOsc({ address: viseme, args: [{ type: "i", value: 3 }] });
  frame = await a.next();
  check(frame.osc && frame.osc.address === viseme && frame.osc.args[0] === 3,
        `IGNORE: the next value is ${JSON.stringify(frame)}`);

  // A bundle is dispatched like a datagram: each of its messages.
  a.command("LISTEN", velocity);
  a.sendOsc({ timeTag: osc.timeTag(0), packets: [
    { address: velocity, args: [{ type: "f", value: 1.5 }] },
    { address: viseme, args: [{ type: "i", value: 7 }] } ] });
  const values = [await a.next(), await a.next()].map((f) => f.osc && `${f.osc.address} ${f.osc.args[0]}`);
  check(JSON.stringify(values) === JSON.stringify([`${velocity} 1.5`, `${viseme} 7`]),
        `bundle: ${JSON.stringify(values)}`);

  // PATH_ADDED and PATH_REMOVED reach every client; a value the application changes is
  // pushed to the client listening to it.
  a.sendOsc({ address: "/test/add", args: [{ type: "s", value: "/new/thing" }] });
  for (const [name, client] of [["a", a], ["b", b]]) {
    frame = await client.next();
    check(frame.json && frame.json.COMMAND === "PATH_ADDED" && frame.json.DATA === "/new/thing",
          `PATH_ADDED to ${name}: ${JSON.stringify(frame)}`);
  }
  b.command("LISTEN", "/new/thing");
  b.sendOsc({ address: "/test/bump", args: [{ type: "s", value: "/new/thing" }] });
  frame = await b.next();
  check(frame.osc && frame.osc.address === "/new/thing" && frame.osc.args[0] === 1,
        `application's change: ${JSON.stringify(frame)}`);
  b.sendOsc({ address: "/test/remove", args: [{ type: "s", value: "/new/thing" }] });
  for (const [name, client] of [["a", a], ["b", b]]) {
    frame = await client.next();
    check(frame.json && frame.json.COMMAND === "PATH_REMOVED" && frame.json.DATA === "/new/thing",
          `PATH_REMOVED to ${name}: ${JSON.stringify(frame)}`);
  }

  // A frame over the size bound closes that client (1009: message too big), not the other.
  const gone = closed(b);
  b.send(Buffer.alloc(70000), { binary: true });
  const code = await gone;
  check(code === 1009, `oversized frame: close code ${code}`);
  a.command("LISTEN", velocity);
  a.sendOsc({ address: velocity, args: [{ type: "f", value: 2 }] });
  frame = await a.next();
  check(frame.osc && frame.osc.args[0] === 2, `after another client's close: ${JSON.stringify(frame)}`);
  a.close();

  // Origin and Host: a foreign page is refused, the server's own and the allowed ones are not.
  const cases = [
    [{}, 101, "no Origin"],
    [{ origin: "http://evil.example" }, 403, "foreign Origin"],
    [{ origin: `http://127.0.0.1:${port}` }, 101, "the server's own Origin"],
    [{ origin: `http://localhost:${port}` }, 101, "the server's own Origin by name"],
    [{ origin: `http://127.0.0.1:${port + 1}` }, 403, "another port's Origin"],
    [{ origin: allowedOrigin }, 101, "an allowed Origin"],
    [{ headers: { Host: "evil.example" } }, 403, "foreign Host"],
    [{ headers: { Host: `evil.example:${port}` } }, 403, "foreign Host with the port"],
  ];
  for (const [options, expected, text] of cases) {
    const status = await refusal(options);
    check(status === expected, `${text}: ${status}, expected ${expected}`);
  }
}

main().then(() => {
  if (failures.length) {
    console.log(failures.join("\n"));
    process.exit(1);
  }
  console.log("all WebSocket checks passed");
  process.exit(0);
}, (error) => {
  console.log("failed:", error);
  process.exit(1);
});
