#pragma once

// The dialogue over TCP, byte for byte a console run's: the opening goes out
// as the connection opens, what the client sends is handed to the number's
// scanner, and once the scanner has the number, or the input has ended, the
// answer goes out and the session ends, answered.

#include "handler.hpp"

// Its entry points (core/handler.hpp).
extern const protocol_handler tcp_dialogue_handler;
