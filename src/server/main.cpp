// pennonryd: serves Pennonry's dialogue to every client that connects, from
// one process and one event loop, on the listening sockets it is handed or
// asked to open, fairly and within the limits told in pennonryd(8).

#include <cstddef>
#include <cstdio>
#include <span>
#include <string_view>

#include "build.hpp"
#include "listeners.hpp"
#include "serving.hpp"
#include "serving_options.hpp"
#include "starting.hpp"

namespace {

// Nothing ties this text to what read_serving_options accepts, so an option changed there has to
// be changed here by hand.
constexpr std::string_view help =
    "Usage: pennonryd [OPTION]...\n"
    "Serve the flag menu of pennonry to every client that connects, from one process.\n"
    "\n"
    "  --listen=ADDRESS:PORT   serve the dialogue over TCP there (an IPv6 address in brackets)\n"
    "  --web=ADDRESS:PORT      serve the page and the dialogue over a WebSocket there\n"
    "  --web-origin=ORIGIN     let a page of ORIGIN play too, beside the server's own\n"
    "  --metrics=ADDRESS:PORT  answer Prometheus' scrapes there, and /-/healthy and /-/ready\n"
    "  --proxy-from=NETWORK    read a PROXY header on every connection, from peers in NETWORK\n"
    "  --no-sandbox            give nothing up, to run under a tracer\n"
    "  --help                  show this help and exit\n"
    "  --version               show the version and exit\n"
    "\n"
    "It also serves the listening sockets it is handed: on standard input, or by\n"
    "systemd's protocol (LISTEN_FDS). Its limits, deadlines, log and exit statuses\n"
    "are told in pennonryd(8).\n";

}  // namespace

// Exits with 2 when the options or the listeners are wrong, with 1 when the server cannot start or
// standard output cannot be written, and otherwise with what serve returns. Each step runs only if
// those before it found no problem.
int main(int argc, char** argv) {
    // A process can be started with no arguments at all, not even its name; argc is then 0, and
    // dropping a first element from an empty span would be undefined.
    const std::span<char* const> arguments = std::span(argv, static_cast<std::size_t>(argc)).subspan(argc > 0 ? 1 : 0);
    serving_options options;
    listener_set listeners;
    start_problem wrong = read_serving_options(arguments, options);
    // Answered before any listener is gathered, so asking for help or the version opens no socket.
    if (!wrong && options.asks != serving_options::asking::to_serve) {
        if (options.asks == serving_options::asking::for_help) {
            static_cast<void>(std::fwrite(help.data(), 1, help.size(), stdout));
        } else {
            static_cast<void>(std::printf("pennonryd (Pennonry) %.*s\n", static_cast<int>(pennonry_version.size()),
                                          pennonry_version.data()));
        }
        // The results of the writes above are ignored because standard output is buffered: a full
        // disk or closed pipe may show only at the flush, and ferror remembers an earlier failure.
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            static_cast<void>(std::fputs("pennonryd: cannot write to standard output\n", stderr));
            return 1;
        }
        return 0;
    }
    if (!wrong) {
        wrong = gather_listeners(options, listeners);
    }
    if (wrong) {
        static_cast<void>(std::fprintf(stderr, "pennonryd: %s\n", wrong.text.data()));
        return 2;
    }
    // Lives in main's frame for the whole run; serve works on it by reference.
    serving_state serving;
    if (const start_problem kept_out = start_server(serving, listeners, options)) {
        static_cast<void>(std::fprintf(stderr, "pennonryd: %s\n", kept_out.text.data()));
        return 1;
    }
    return serve(serving);
}
