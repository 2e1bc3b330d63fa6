#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The console program's contact with the outside: its standard input and
// output descriptors, used directly so that nothing is buffered behind the
// program's back and every text costs one write.

// Keeps the standard streams from ending the program by signal: a reader of
// standard output that has gone away (SIGPIPE), an output file at the
// file-size limit (SIGXFSZ), and a descriptor inherited in O_ASYNC mode
// (SIGIO). The reads and writes then fail quietly instead.
void ignore_stream_signals();

// Writes all of `text` to standard output, carrying on after a partial or
// interrupted write and waiting on a non-blocking descriptor. Gives up without
// a word once the output is gone (closed, full, or its reader has left).
void write_text(std::string_view text);

// Writes the picture of menu number 1 (Norway), 2 (Xorway) or 3 (Andway)
// to standard output, its title line first, in one write.
void print_flag(int menu_number);

// Reads the selection from standard input: empty when the input holds no
// number, ends, or cannot be read at all. What was read beyond the number is
// handed back to a seekable input (a regular file), so that the next reader
// finds it; from a terminal or a pipe it is dropped.
std::optional<std::int32_t> read_selection_from_input();
