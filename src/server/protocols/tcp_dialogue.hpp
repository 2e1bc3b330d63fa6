#pragma once

// The dialogue over TCP, byte for byte a console run's: the opening, then,
// once the number's scanner has the number or the input has ended, the
// answer, and the session ends, answered.

#include "handler.hpp"

// Its entry points (core/handler.hpp).
extern const protocol_handler tcp_dialogue_handler;
