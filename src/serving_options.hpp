#pragma once

// The serving role's command line. Only `--proxy-from=NETWORK` is known, up
// to max_trusted_networks times: every connection then starts with a PROXY
// header, and only peers within those networks are trusted to send one. A
// NETWORK is an IPv4 or IPv6 address with an optional /PREFIX and no host
// bits set beyond it; an IPv4 network also matches IPv4-mapped peers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ip_address.hpp"

inline constexpr std::size_t max_trusted_networks = 16;

struct serving_options {
    std::array<network, max_trusted_networks> trusted{};
    std::size_t trusted_count = 0;
};

// What is wrong with a command line, told as "pennonry: PROBLEM: ARGUMENT".
struct option_problem {
    std::string_view problem;  // empty when all is well
    std::string_view argument;
};

option_problem read_serving_options(std::span<char* const> arguments, serving_options& options);

// Whether `address` lies within one of the trusted networks.
bool is_trusted(const serving_options& options, const ip_address& address);
