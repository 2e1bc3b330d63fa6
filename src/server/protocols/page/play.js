"use strict";
// A terminal in cooked mode, as the dialogue expects: what is typed shows in
// the input line, where it can be edited, and Enter sends the whole line and
// a newline, echoed onto the screen. It never reconnects by itself: every
// try takes a slot on the server.
const screen = document.getElementById("screen");
const line = document.getElementById("line");
const typed = document.getElementById("typed");
const status = document.getElementById("status");
const again = document.getElementById("again");
const decoder = new TextDecoder();
let socket = null;

function play() {
  screen.textContent = "";
  status.textContent = "Connecting\u2026";
  again.hidden = true;
  typed.disabled = false;
  typed.value = "";
  typed.focus();
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  socket = new WebSocket(scheme + "//" + location.host + "/play");
  socket.binaryType = "arraybuffer";
  socket.addEventListener("open", () => {
    status.textContent = "";
  });
  socket.addEventListener("message", (event) => {
    screen.textContent += typeof event.data === "string" ? event.data : decoder.decode(event.data);
  });
  socket.addEventListener("close", () => {
    socket = null;
    status.textContent = "The session has ended.";
    typed.disabled = true;
    again.hidden = false;
  });
}

line.addEventListener("submit", (event) => {
  event.preventDefault();
  if (socket === null || socket.readyState !== WebSocket.OPEN) {
    return;
  }
  screen.textContent += typed.value + "\n";
  socket.send(typed.value + "\n");
  typed.value = "";
});
again.addEventListener("click", play);
play();
