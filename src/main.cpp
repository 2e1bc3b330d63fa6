// Pennonry: shows a menu of flags, reads one selection and answers it once.
//
// Deliberate choices, each held by the tests and told in pennonry(6):
//   - the number is read as "%d" reads it, and one beyond the 32-bit range
//     becomes the nearest bound, never a wrapped value;
//   - nothing after the number is read on purpose: a regular file is left at
//     the byte after it, and end of input is an answer (the rebuke);
//   - the exit status is 0 on every path, and a closed output, a broken pipe
//     or the file-size limit fail the writes quietly instead of killing it;
//   - listening sockets handed over (on standard input, or by systemd's
//     LISTEN_FDS) or asked for with --listen mean serving: the whole
//     dialogue with each client that connects, from one process; only then
//     is the command line read, and elsewhere it is ignored.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "console.hpp"
#include "dialogue.hpp"
#include "flag_art.hpp"
#include "listeners.hpp"
#include "serving.hpp"
#include "serving_options.hpp"

int main(int argc, char** argv, char** environment) {
    const std::span<char* const> arguments =
        std::span(argv, argc > 0 ? static_cast<std::size_t>(argc) : 0).subspan(argc > 0 ? 1 : 0);
    if (asks_to_serve(arguments, environment)) {
        serving_options options;
        listener_set listeners;
        option_problem problem = read_serving_options(arguments, options);
        if (problem.problem.empty()) {
            problem = gather_listeners(options, environment, listeners);
        }
        return problem.problem.empty() ? serve_connections(listeners, options, environment) : refuse_to_serve(problem);
    }
    ignore_stream_signals();
    write_text(opening);
    const std::optional<std::int32_t> selection = read_selection_from_input();
    if (const int choice = menu_number(selection); choice != 0) {
        print_flag(choice);
    } else {
        write_text(answer_to(selection));  // the hidden message or the rebuke
    }
    return 0;
}
