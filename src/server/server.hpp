#pragma once

// The server: its state, passed by reference to each part of it, and its
// start, its loop and its stop. One process accepts every connection on its
// listeners and holds the whole dialogue with each, from one event loop. A
// listening socket handed over stays with whoever handed it over, so that a
// restart of the server loses no connection waiting in its queue; one the
// server opened itself is closed as soon as it is asked to stop.
//
// The limits it keeps are those of pennonryd(8): a slot per descriptor the
// descriptor limit allows, at most max_sessions_per_source sessions from one
// source, room made when full, one deadline per phase of a session, a
// lingering close; a failed accept backs off and never ends the server;
// SIGTERM or SIGINT stop it once every session has ended, and a second one
// at once.

#include <array>
#include <cstdint>
#include <span>

#include "accepting.hpp"
#include "connection_table.hpp"
#include "counters.hpp"
#include "descriptors.hpp"
#include "event_loop.hpp"
#include "listeners.hpp"
#include "proxy_header.hpp"
#include "scraping.hpp"
#include "server_log.hpp"
#include "serving_options.hpp"
#include "session.hpp"
#include "web_session.hpp"

inline constexpr std::uint32_t max_connection_slots = 65536;

struct server {
    serving_options options;
    bool expects_header = false;  // every connection starts with a PROXY header
    listener_set listeners;
    listener_watches watches;
    event_loop loop;
    descriptor_budget descriptors;
    connection_table table;
    std::span<session> sessions;                 // by slot
    std::span<proxy_header_reader> headers;      // by slot, behind a balancer
    std::span<web_state> webs;                   // by slot, where a web listener is
    web_answers web;                             // the page's and the refusals' heads
    std::array<bool, protocols> players_over{};  // by protocol: listeners for players speak it
    std::span<char> read_block;                  // every connection reads through it
    server_log log;
    server_counters counters;
    scrape_pool scrapers;
    // What the process series of the exposition read.
    struct process_facts {
        std::int64_t started_unix_ms = 0;
        int statm = -1;  // /proc/self/statm, opened at the start
    } process;
    bool stopping = false;
};

// Takes the process over for serving `listeners` as `options` say: signals,
// descriptors, the log, the table, and then the sandbox; writes the first
// log line. Returns what keeps it from serving.
start_problem start_server(server& serving, const listener_set& listeners, const serving_options& options);

// Serves until told to stop and every session has ended; returns the exit
// status, 0.
int serve(server& serving);
