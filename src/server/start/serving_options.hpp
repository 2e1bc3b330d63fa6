#pragma once

// The server's command line:
//   - `--listen=ADDRESS:PORT`, up to max_listen_addresses times: an address
//     and port to open a listening socket on; ADDRESS is a numeric IPv4
//     address, or an IPv6 one in brackets ([::] takes IPv4 clients too), and
//     PORT from 1 to 65535;
//   - `--web=ADDRESS:PORT`, in the same form and within the same count: a
//     listening socket for players in a browser (see web_session.hpp);
//   - `--web-origin=ORIGIN`, up to max_web_origins times: an origin beside
//     the page's own from which a page may open a session;
//   - `--metrics=ADDRESS:PORT`, in the same form and within the same count:
//     a listening socket for the operator's scrapes (see scraping.hpp);
//   - `--no-sandbox`: the server gives nothing up (see sandbox.hpp), for
//     running it under a tool that needs what it would give up, and for
//     measuring what the sandbox costs;
//   - `--help` and `--version`, as GNU programs take them;
//   - `--proxy-from=NETWORK`, up to max_trusted_networks times: every
//     connection then starts with a PROXY header, and only peers within
//     those networks are trusted to send one. A NETWORK is an IPv4 or IPv6
//     address with an optional /PREFIX and no host bits set beyond it; an
//     IPv4 network also matches IPv4-mapped peers.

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
