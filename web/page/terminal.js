// The browser's end of a call: xterm.js on the WebSocket at /ws. What the
// BBS sends comes as binary frames of UTF-8, a character possibly split
// between two; what is typed goes as text frames.
"use strict";

(function () {
  // The DOS palette, where dark yellow is brown.
  var theme = {
    background: "#000000", foreground: "#aaaaaa", cursor: "#aaaaaa",
    black: "#000000", red: "#aa0000", green: "#00aa00", yellow: "#aa5500",
    blue: "#0000aa", magenta: "#aa00aa", cyan: "#00aaaa", white: "#aaaaaa",
    brightBlack: "#555555", brightRed: "#ff5555", brightGreen: "#55ff55", brightYellow: "#ffff55",
    brightBlue: "#5555ff", brightMagenta: "#ff55ff", brightCyan: "#55ffff", brightWhite: "#ffffff"
  };
  // The gateway takes messages of up to 8 KiB; a long paste goes in pieces.
  var PIECE = 1024;

  var status = document.getElementById("status");
  var reconnect = document.getElementById("reconnect");
  var term = null;
  var socket = null;

  function show(text, closed) {
    status.textContent = text;
    reconnect.hidden = !closed;
  }

  function send(data) {
    if (!socket || socket.readyState !== WebSocket.OPEN) return;
    for (var start = 0; start < data.length;) {
      var end = Math.min(start + PIECE, data.length);
      // Never between the halves of a surrogate pair.
      var last = data.charCodeAt(end - 1);
      if (end < data.length && last >= 0xd800 && last <= 0xdbff) end--;
      socket.send(data.slice(start, end));
      start = end;
    }
  }

  function connect() {
    var decoder = new TextDecoder("utf-8");
    var scheme = location.protocol === "https:" ? "wss://" : "ws://";
    socket = new WebSocket(scheme + location.host + "/ws");
    socket.binaryType = "arraybuffer";
    show("Connecting", false);
    socket.onopen = function () {
      show("Connected", false);
      term.focus();
    };
    socket.onmessage = function (event) {
      if (typeof event.data === "string") term.write(event.data);
      else term.write(decoder.decode(new Uint8Array(event.data), { stream: true }));
    };
    socket.onclose = function () {
      term.write(decoder.decode());
      socket = null;
      show("Connection closed", true);
    };
  }

  function start() {
    term = new Terminal({
      cols: 80,
      rows: 25,
      theme: theme,
      fontFamily: "TorvelMono, monospace",
      fontSize: 16
    });
    term.open(document.getElementById("terminal"));
    // For a look from the developer console, and for the browser test.
    window.torvelTerminal = term;
    term.on("data", send);
    reconnect.addEventListener("click", function (event) {
      event.preventDefault();
      if (socket) return;
      term.reset();
      connect();
    });
    connect();
    term.focus();
  }

  // The canvas measures its cells once: the font must be there first.
  if (document.fonts && document.fonts.load)
    document.fonts.load("16px TorvelMono").then(start, start);
  else
    start();
})();
