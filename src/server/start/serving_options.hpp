#pragma once

// The server's command line, read whole before anything is opened; what
// each option does is told in pennonryd(8). A listening address is
// numeric, an IPv6 one in brackets; a network may carry a /PREFIX with no
// host bits past it, and an IPv4 one also matches IPv4-mapped peers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ip_address.hpp"
#include "vocabulary.hpp"

inline constexpr std::size_t max_trusted_networks = 16;
inline constexpr std::size_t max_listen_addresses = 8;
inline constexpr std::size_t max_web_origins = 8;

struct listen_address {
    std::string_view argument;  // as given, for messages
    protocol speaks;
    ip_address address;  // IPv4 in its mapped form
    bool ipv6;           // written in brackets: an IPv6 socket
    std::uint16_t port;
};

struct serving_options {
    std::array<network, max_trusted_networks> trusted{};
    std::size_t trusted_count = 0;
    std::array<listen_address, max_listen_addresses> listen{};
    std::size_t listen_count = 0;
    std::array<std::string_view, max_web_origins> web_origins{};  // as given
    std::size_t web_origin_count = 0;
    bool sandboxed = true;  // --no-sandbox: for debugging under a tracer, and for measuring
    // --help and --version ask for no serving: the help or the version, on
    // standard output.
    enum class asking : std::uint8_t { to_serve, for_help, for_version };
    asking asks = asking::to_serve;
};

// What stops the server from starting, told in one line: "PROBLEM: ARGUMENT"
// (or the problem alone); empty when all is well.
struct start_problem {
    std::array<char, 256> text{};
    explicit operator bool() const { return text[0] != '\0'; }
};

[[gnu::format(printf, 1, 2)]] start_problem problem(const char* format, ...);

start_problem read_serving_options(std::span<char* const> arguments, serving_options& options);

// Whether `address` lies within one of the trusted networks.
bool is_trusted(const serving_options& options, const ip_address& address);
