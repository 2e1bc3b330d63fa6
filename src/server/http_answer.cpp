/*
 * Formats HTTP answer heads, and short plain-text refusals whose body is the status itself, into
 * fixed arrays returned by value.
 */
#include "http_answer.hpp"

#include <algorithm>
#include <cstdio>

// Each of the extra fields must end in its own CRLF, because the one after them is the blank line
// that closes the head.
http_answer_head answer_head(std::string_view status, std::string_view content_type, std::size_t body_length,
                             std::string_view extra_fields) {
    http_answer_head head;
    const int length =
        std::snprintf(head.text.data(), head.text.size(),
                      "HTTP/1.1 %.*s\r\nContent-Type: %.*s\r\nContent-Length: %zu\r\nConnection: close\r\n"
                      "Cache-Control: no-store\r\n%.*s\r\n",
                      static_cast<int>(status.size()), status.data(), static_cast<int>(content_type.size()),
                      content_type.data(), body_length, static_cast<int>(extra_fields.size()), extra_fields.data());
    // snprintf returns the length it wanted, or a negative one on failure; the clamp keeps to what
    // the array holds before its null.
    head.length = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(length, 0)), 0, head.text.size() - 1);
    return head;
}

refusal_answer refusal_for(std::string_view status, std::string_view extra_fields) {
    refusal_answer answer;
    const int length =
        std::snprintf(answer.body.data(), answer.body.size(), "%.*s\n", static_cast<int>(status.size()), status.data());
    answer.body_length = std::min(static_cast<std::size_t>(std::max(length, 0)), answer.body.size() - 1);
    // The body comes first: the head states its length.
    answer.head = answer_head(status, "text/plain; charset=utf-8", answer.body_length, extra_fields);
    return answer;
}
