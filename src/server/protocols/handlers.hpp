#pragma once

// What each listener's clients speak, and the entry points that speak it
// (core/handler.hpp): one line a protocol. A connection finds its handler
// from its listener, as nginx finds its listening socket's.

#include <array>

#include "enumeration_table.hpp"
#include "handler.hpp"
#include "scrape.hpp"
#include "tcp_dialogue.hpp"
#include "web.hpp"

constexpr const protocol_handler* handler_speaking(protocol which) {
    switch (which) {
    case protocol::dialogue:
        return &tcp_dialogue_handler;
    case protocol::web:
        return &web_handler;
    case protocol::metrics:
        break;
    }
    return &scrape_handler;
}

inline constexpr std::array<const protocol_handler*, protocols> protocol_handlers =
    table_of<protocol, protocols>(handler_speaking);
