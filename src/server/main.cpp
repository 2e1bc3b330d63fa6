// pennonryd: serves Pennonry's dialogue to every client that connects, from
// one process and one event loop, on the listening sockets it is handed or
// asked to open, fairly and within the limits told in pennonryd(8).

#include <cstddef>
#include <cstdio>
#include <span>

#include "listeners.hpp"
#include "serving.hpp"
#include "serving_options.hpp"
#include "starting.hpp"

int main(int argc, char** argv) {
    const std::span<char* const> arguments = std::span(argv, static_cast<std::size_t>(argc)).subspan(argc > 0 ? 1 : 0);
    serving_options options;
    listener_set listeners;
    start_problem wrong = read_serving_options(arguments, options);
    if (!wrong) {
        wrong = gather_listeners(options, listeners);
    }
    if (wrong) {
        static_cast<void>(std::fprintf(stderr, "pennonryd: %s\n", wrong.text.data()));
        return 2;
    }
    serving_state serving;
    if (const start_problem kept_out = start_server(serving, listeners, options)) {
        static_cast<void>(std::fprintf(stderr, "pennonryd: %s\n", kept_out.text.data()));
        return 1;
    }
    return serve(serving);
}
