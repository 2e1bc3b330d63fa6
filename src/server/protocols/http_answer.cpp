/*
 * Formats the heads of answers and builds the table of ready refusals from them.
 * make_refusal_answers writes each body first, then calls answer_head with its length, while
 * refusal_of picks the refusal for a request head's verdict. Nothing is shared between calls but
 * the constant table of texts.
 */
#include "http_answer.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

http_answer_head answer_head(std::string_view status, std::string_view content_type, std::size_t body_length,
                             std::string_view extra_fields) {
    http_answer_head head;
    // Sizes go with the views because these need not end in a NUL. With no extra fields the
    // closing CRLF directly follows Cache-Control's line and ends the head.
    const int length =
        std::snprintf(head.text.data(), head.text.size(),
                      "HTTP/1.1 %.*s\r\nContent-Type: %.*s\r\nContent-Length: %zu\r\nConnection: close\r\n"
                      "Cache-Control: no-store\r\n%.*s\r\n",
                      static_cast<int>(status.size()), status.data(), static_cast<int>(content_type.size()),
                      content_type.data(), body_length, static_cast<int>(extra_fields.size()), extra_fields.data());
    // A result beyond the buffer means the text was cut, so the length stops at 1023, before the
    // NUL; a negative result counts as nothing written.
    head.length = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(length, 0)), 0, head.text.size() - 1);
    return head;
}

namespace {

// The status of each refusal, and the fields it adds.
struct refusal_text {
    std::string_view status;
    std::string_view fields;
};
// Entries stand in the order of http_refusal, because the loop below pairs them with answers by
// index.
constexpr std::array<refusal_text, http_refusals> refusal_texts = {{
    {"400 Bad Request", {}},
    {"403 Forbidden", {}},
    {"404 Not Found", {}},
    {"405 Method Not Allowed", "Allow: GET, HEAD\r\n"},
    {"426 Upgrade Required", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"},
    {"431 Request Header Fields Too Large", {}},
}};
// Fails to compile if the table is too short, as its last entry would be empty.
static_assert(!refusal_texts.back().status.empty());

}  // namespace

refusal_answers make_refusal_answers() {
    refusal_answers answers{};
    for (std::size_t which = 0; which < answers.size(); ++which) {
        const refusal_text& text = refusal_texts[which];
        refusal_answer& answer = answers[which];
        const int length = std::snprintf(answer.body.data(), answer.body.size(), "%.*s\n",
                                         static_cast<int>(text.status.size()), text.status.data());
        // The longest status has 35 bytes, so with its newline it fits the 64 of the body uncut.
        answer.body_length = std::min(static_cast<std::size_t>(std::max(length, 0)), answer.body.size() - 1);
        answer.head = answer_head(text.status, "text/plain; charset=utf-8", answer.body_length, text.fields);
    }
    return answers;
}

std::optional<http_refusal> refusal_of(request_verdict verdict) {
    switch (verdict) {
    case request_verdict::too_long:
        return http_refusal::too_large;
    case request_verdict::malformed:
    // Asking before the head has ended counts as a bad request.
    case request_verdict::incomplete:
        return http_refusal::bad_request;
    case request_verdict::complete:
        break;
    }
    return std::nullopt;
}
