// The osc.js side of the interoperability tests. osc.js does all the encoding and decoding;
// this script only moves bytes and prints JSON, one line per packet.
//
//   node oscjs-peer.js decode             hex packets on stdin, one a line -> decoded packets
//   node oscjs-peer.js listen PORT COUNT  prints "listening", then COUNT decoded datagrams
//   node oscjs-peer.js send PORT          JSON array of packets on stdin -> one datagram each,
//                                         and each datagram as osc.js decodes it
//   node oscjs-peer.js encode             JSON array of packets on stdin -> hex packets, one a
//                                         line
//   node oscjs-peer.js tcp-send PORT      JSON array of packets on stdin -> one TCP connection
//                                         to 127.0.0.1:PORT through osc.js's TCP port (SLIP),
//                                         each packet as osc.js decodes it printed
//   node oscjs-peer.js tcp-listen PORT COUNT
//                                         a TCP server on 127.0.0.1:PORT (net.createServer, each
//                                         connection an osc.js TCP port): prints "listening",
//                                         then COUNT decoded packets
//   node oscjs-peer.js udp6-listen COUNT  an osc.UDPPort over a udp6 socket bound to ::1:
//                                         prints "port N", then COUNT packets, each
//                                         {from, packet} as the port decoded it
//   node oscjs-peer.js udp6-send PORT     JSON array of packets on stdin -> an osc.UDPPort
//                                         over a udp6 socket sends them to [::1]:PORT; prints
//                                         "port N" (its own) first, then each one's hex, and
//                                         waits to be ended
//
// osc.UDPPort makes udp4 sockets itself; given a udp6 socket as its socket option, it reads
// and writes through that.
//
// Decoded packets keep osc.js's metadata form ({type, value} per argument); blobs become
// arrays of bytes, 64-bit integers {high, low}, and non-finite floats and negative zero the
// strings "Infinity", "-Infinity", "NaN" and "-0", so that everything survives JSON.
"use strict";

const dgram = require("dgram");
const net = require("net");
const osc = require("osc");

const kListenTimeoutMs = 10000;

function toJson(value) {
    return JSON.stringify(value, (key, v) => {
        if (typeof v === "number" && (!Number.isFinite(v) || Object.is(v, -0))) {
            return Object.is(v, -0) ? "-0" : String(v);
        }
        if (v instanceof Uint8Array) {
            return Array.from(v);
        }
        if (v !== null && typeof v === "object" && typeof v.high === "number" &&
            typeof v.low === "number" && typeof v.unsigned === "boolean") {
            return {high: v.high, low: v.low};
        }
        return v;
    });
}

function decode(bytes) {
    try {
        return {size: bytes.length, packet: osc.readPacket(bytes, {metadata: true})};
    } catch (error) {
        return {size: bytes.length, error: String(error.message || error)};
    }
}

function readStdin() {
    return require("fs").readFileSync(0, "utf8");
}

// Turns the JSON form back into what osc.js's writer takes: 64-bit integers as Long, blobs
// and MIDI messages as Uint8Array.
function fromJson(packet) {
    if (packet.packets) {
        return {timeTag: packet.timeTag, packets: packet.packets.map(fromJson)};
    }
    const convert = (arg) => {
        if (Array.isArray(arg)) {
            return arg.map(convert);  // an OSC array, '[' ... ']'
        }
        if (arg.type === "h") {
            return {type: "h", value: new osc.Long(arg.value.low, arg.value.high)};
        }
        if (arg.type === "b" || arg.type === "m") {
            return {type: arg.type, value: Uint8Array.from(arg.value)};
        }
        return arg;
    };
    return {address: packet.address, args: (packet.args || []).map(convert)};
}

const [command, ...rest] = process.argv.slice(2);

if (command === "decode") {
    for (const line of readStdin().split("\n")) {
        if (line.trim() !== "") {
            console.log(toJson(decode(Uint8Array.from(Buffer.from(line.trim(), "hex")))));
        }
    }
} else if (command === "listen") {
    const port = Number(rest[0]);
    let remaining = Number(rest[1]);
    const socket = dgram.createSocket("udp4");
    const timer = setTimeout(() => {
        console.error(`no datagram within ${kListenTimeoutMs} ms`);
        process.exit(1);
    }, kListenTimeoutMs);
    socket.on("error", (error) => {
        console.error(String(error));
        process.exit(1);
    });
    socket.on("message", (bytes) => {
        console.log(toJson(decode(Uint8Array.from(bytes))));
        if (--remaining === 0) {
            clearTimeout(timer);
            socket.close();
        }
    });
    socket.bind(port, "0.0.0.0", () => console.log("listening"));
} else if (command === "send") {
    const port = Number(rest[0]);
    const packets = JSON.parse(readStdin());
    const socket = dgram.createSocket("udp4");
    // One datagram at a time, in order: each send starts when the one before has gone.
    const sendNext = (index) => {
        if (index === packets.length) {
            socket.close();
            return;
        }
        const bytes = Buffer.from(osc.writePacket(fromJson(packets[index]), {metadata: true}));
        // What osc.js's own decoder makes of the datagram, to compare with the receiver.
        console.log(toJson(decode(Uint8Array.from(bytes))));
        socket.send(bytes, port, "127.0.0.1", (error) => {
            if (error) {
                console.error(String(error));
                process.exit(1);
            }
            sendNext(index + 1);
        });
    };
    sendNext(0);
} else if (command === "udp6-listen") {
    let remaining = Number(rest[0]);
    const socket = dgram.createSocket({type: "udp6", ipv6Only: true});
    const timer = setTimeout(() => {
        console.error(`no datagram within ${kListenTimeoutMs} ms`);
        process.exit(1);
    }, kListenTimeoutMs);
    socket.bind(0, "::1", () => {
        const port = new osc.UDPPort({socket: socket, metadata: true});
        port.on("error", (error) => {
            console.error(String(error));
            process.exit(1);
        });
        // One "osc" event per datagram, with the whole packet.
        port.on("osc", (packet, info) => {
            console.log(toJson({from: `[${info.address}]:${info.port}`, packet: packet}));
            if (--remaining === 0) {
                clearTimeout(timer);
                port.close();
            }
        });
        console.log(`port ${socket.address().port}`);
    });
} else if (command === "udp6-send") {
    const target = Number(rest[0]);
    const packets = JSON.parse(readStdin());
    const socket = dgram.createSocket({type: "udp6", ipv6Only: true});
    socket.bind(0, "::1", () => {
        const port = new osc.UDPPort({socket: socket, remoteAddress: "::1", remotePort: target,
                                      metadata: true});
        port.on("error", (error) => {
            console.error(String(error));
            process.exit(1);
        });
        console.log(`port ${socket.address().port}`);
        for (const packet of packets) {
            const written = fromJson(packet);
            console.log(Buffer.from(osc.writePacket(written, {metadata: true})).toString("hex"));
            port.send(written);
        }
        // Whoever runs this ends it once the datagrams have arrived.
        setTimeout(() => process.exit(1), kListenTimeoutMs);
    });
} else if (command === "encode") {
    for (const packet of JSON.parse(readStdin())) {
        console.log(Buffer.from(osc.writePacket(fromJson(packet), {metadata: true})).toString("hex"));
    }
} else if (command === "tcp-send") {
    const port = new osc.TCPSocketPort({address: "127.0.0.1", port: Number(rest[0]),
                                        metadata: true});
    const packets = JSON.parse(readStdin());
    port.on("error", (error) => {
        console.error(String(error));
        process.exit(1);
    });
    port.on("ready", () => {
        for (const packet of packets) {
            const converted = fromJson(packet);
            console.log(toJson(decode(Uint8Array.from(osc.writePacket(converted,
                                                                      {metadata: true})))));
            port.send(converted);
        }
        port.close();
    });
    port.open();
} else if (command === "tcp-listen") {
    let remaining = Number(rest[1]);
    const timer = setTimeout(() => {
        console.error(`no ${remaining} packets within ${kListenTimeoutMs} ms`);
        process.exit(1);
    }, kListenTimeoutMs);
    const server = net.createServer((socket) => {
        const port = new osc.TCPSocketPort({socket: socket, metadata: true});
        port.on("osc", (packet) => {
            console.log(toJson({packet: packet}));
            if (--remaining === 0) {
                clearTimeout(timer);
                server.close();
                socket.end();
            }
        });
        port.on("error", (error) => {
            console.error(String(error));
            process.exit(1);
        });
    });
    server.listen(Number(rest[0]), "127.0.0.1", () => console.log("listening"));
} else {
    console.error("usage: oscjs-peer.js decode | listen PORT COUNT | send PORT | encode | " +
                  "udp6-listen COUNT | udp6-send PORT | tcp-send PORT | tcp-listen PORT COUNT");
    process.exit(2);
}
