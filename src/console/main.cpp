// Pennonry: shows a menu of flags, reads one selection and answers it once.
//
// Deliberate choices, each held by the tests and told in pennonry(6):
//   - the number is read as "%d" reads it, and one beyond the 32-bit range
//     becomes the nearest bound, never a wrapped value;
//   - nothing after the number is read on purpose: a regular file is left at
//     the byte after it, and end of input is an answer (the rebuke);
//   - the exit status is 0 on every path, and a closed output, a broken pipe
//     or the file-size limit fail the writes quietly instead of killing it;
//   - arguments, the environment and whatever descriptors it inherits are
//     none of its business: a socket on standard input is only input.

#include <cstdint>
#include <optional>

#include "console.hpp"
#include "dialogue.hpp"

int main() {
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
