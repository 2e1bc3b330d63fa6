#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

// The program's only contact with the outside: its standard input and output
// descriptors, used directly so that nothing is buffered behind the program's
// back and every answer costs one write.

// Keeps the standard streams from ending the program by signal: a reader of
// standard output that has gone away (SIGPIPE), an output file at the
// file-size limit (SIGXFSZ), and a descriptor inherited in O_ASYNC mode
// (SIGIO). The reads and writes then fail quietly instead.
void ignore_stream_signals();

// Writes all of `text` to standard output, carrying on after a partial or
// interrupted write and waiting on a non-blocking descriptor. Gives up without
// a word once the output is gone (closed, full, or its reader has left).
void write_text(std::string_view text);

template <std::size_t length>
void write_text(const std::array<char, length>& text) {
    write_text(std::string_view(text.data(), length));
}

// Reads the next block of standard input into `room` and returns its length:
// 0 at end of input, and also when the input cannot be read at all.
std::size_t read_input(std::span<char> room);

// True once reading standard input has failed because it is a socket with
// no connection of its own: a listening socket, which means serving.
bool input_was_not_connected();

// Hands back the last `count` bytes read, so that they are left for whoever
// reads standard input next. Only a seekable input (a regular file) can take
// them back; from a terminal or a pipe they are dropped.
void unread_input(std::size_t count);
