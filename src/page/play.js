"use strict";
// A terminal in cooked mode, as the dialogue expects: the input line is
// edited, then sent whole with a newline and echoed; typed before the game
// opens, it stays in the line until it goes. It never reconnects by itself:
// every try takes a slot on the server. A screen reader is told the words,
// and what a flag drawn in text is, not the characters that draw it.
const screen = document.getElementById("screen");
const spoken = document.getElementById("spoken");
const line = document.getElementById("line");
const typed = document.getElementById("typed");
const send = document.getElementById("send");
const status = document.getElementById("status");
const again = document.getElementById("again");
const decoder = new TextDecoder();
let socket = null;
let opened = false;
let pending = false;
let echoing = null;

// The rows of a flag drawn in text: forty characters of its drawing's own.
const drawn = /^[.,;:'clodxkOK0]{40}$/;

// What the server's words say, a line at a time, to a screen reader; a
// drawing is said as what it is. The server sends the opening, and then the
// answer, each in one message.
function speak(text) {
  let flag = null;
  let drawing = false;
  for (const said of text.split("\n")) {
    if (drawn.test(said)) {
      drawing = true;
      continue;
    }
    const answer = /^(\w+)! $/.exec(said);
    flag = answer === null ? flag : answer[1];
    say(said);
  }
  if (flag !== null && drawing) {
    say(flag + "'s flag, drawn in text.");
  }
}

function say(words) {
  if (words.trim() === "" || /^-+$/.test(words)) {
    return;
  }
  const part = document.createElement("p");
  part.textContent = words;
  spoken.append(part);
}

// What the ending of a game was, in a player's words, from the close frame
// the server sent (its code, and its reason in the server's own words).
function ending(event) {
  if (!opened) {
    return "The game could not start: the server is busy or cannot be reached. Try again in a moment.";
  }
  switch (event.code) {
    case 1000:
      return event.reason === "answered" ? "The game is over: that was your answer." : "The game ended.";
    case 1001:
      return "The server is stopping for a moment. Play again shortly.";
    case 1008:
      return event.reason === "deadline_awaiting_number"
        ? "The game ended: no selection came for @NUMBER_WAITED@."
        : "The game ended: it waited too long.";
    case 1013:
      return "The server was too busy and ended this game. Try again in a moment.";
    case 1002:
    case 1007:
      return "The game ended: the server could not take what was sent.";
    default:
      return "The connection was lost. Play again to start a new game.";
  }
}

function deliver(text) {
  screen.textContent += text + "\n";
  socket.send(text + "\n");
}

// The line and Send while a game is on, Play again when it is over.
function playing(yes) {
  typed.disabled = send.disabled = !yes;
  again.hidden = yes;
  (yes ? typed : again).focus();
}

function finish(message) {
  socket = null;
  status.textContent = message;
  say(message);
  playing(false);
}

function play() {
  screen.textContent = "";
  spoken.textContent = "";
  opened = false;
  pending = false;
  echoing = null;
  status.textContent = "Connecting\u2026";
  typed.value = "";
  playing(true);
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  socket = new WebSocket(scheme + "//" + location.host + "/play");
  socket.binaryType = "arraybuffer";
  socket.addEventListener("open", () => {
    opened = true;
    status.textContent = "";
    if (pending) {
      // Typed ahead: what the input line holds goes now, and shows after
      // the prompt, as typed.
      socket.send(typed.value + "\n");
      echoing = typed.value;
      typed.value = "";
      pending = false;
    }
  });
  socket.addEventListener("message", (event) => {
    const text = typeof event.data === "string" ? event.data : decoder.decode(event.data);
    screen.textContent += text;
    speak(text);
    if (echoing !== null) {
      screen.textContent += echoing + "\n";
      echoing = null;
    }
  });
  socket.addEventListener("close", (event) => finish(ending(event)));
}

line.addEventListener("submit", (event) => {
  event.preventDefault();
  if (socket === null) {
    return;
  }
  if (typed.value.trim() === "") {
    status.textContent = "Type a number from the menu, 1, 2 or 3, then press Enter.";
  } else if (socket.readyState === WebSocket.OPEN) {
    deliver(typed.value);
    typed.value = "";
    status.textContent = "";
  } else {
    pending = true;
    status.textContent = "Connecting\u2026 \u201c" + typed.value + "\u201d goes as soon as the game opens.";
  }
});
again.addEventListener("click", play);
play();
