#pragma once

// What each listener's clients speak, and the entry points that speak it
// (core/handler.hpp), in the order of the protocols: one line a protocol.

#include <algorithm>
#include <array>

#include "handler.hpp"
#include "scrape.hpp"
#include "tcp_dialogue.hpp"
#include "web.hpp"

inline constexpr std::array<const protocol_handler*, protocols> protocol_handlers = {&tcp_dialogue_handler,
                                                                                     &web_handler, &scrape_handler};
static_assert(std::ranges::none_of(protocol_handlers, [](const protocol_handler* one) { return one == nullptr; }));
