#include "http_answer.hpp"

#include <algorithm>
#include <cstdio>

http_answer_head answer_head(std::string_view status, std::string_view content_type, std::size_t body_length,
                             std::string_view extra_fields) {
    http_answer_head head;
    const int length =
        std::snprintf(head.text.data(), head.text.size(),
                      "HTTP/1.1 %.*s\r\nContent-Type: %.*s\r\nContent-Length: %zu\r\nConnection: close\r\n"
                      "Cache-Control: no-store\r\n%.*s\r\n",
                      static_cast<int>(status.size()), status.data(), static_cast<int>(content_type.size()),
                      content_type.data(), body_length, static_cast<int>(extra_fields.size()), extra_fields.data());
    head.length = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(length, 0)), 0, head.text.size() - 1);
    return head;
}

refusal_answer refusal_for(std::string_view status, std::string_view extra_fields) {
    refusal_answer answer;
    const int length =
        std::snprintf(answer.body.data(), answer.body.size(), "%.*s\n", static_cast<int>(status.size()), status.data());
    answer.body_length = std::min(static_cast<std::size_t>(std::max(length, 0)), answer.body.size() - 1);
    answer.head = answer_head(status, "text/plain; charset=utf-8", answer.body_length, extra_fields);
    return answer;
}

namespace {

struct refusal_text {
    std::string_view status;
    std::string_view fields;
};

constexpr refusal_text text_of(http_refusal why) {
    switch (why) {
    case http_refusal::bad_request:
        return {"400 Bad Request", {}};
    case http_refusal::forbidden:
        return {"403 Forbidden", {}};
    case http_refusal::not_found:
        return {"404 Not Found", {}};
    case http_refusal::not_allowed:
        return {"405 Method Not Allowed", "Allow: GET, HEAD\r\n"};
    case http_refusal::upgrade_required:
        return {"426 Upgrade Required", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"};
    case http_refusal::too_large:
        break;
    }
    return {"431 Request Header Fields Too Large", {}};
}

}  // namespace

refusal_answers make_refusal_answers() {
    refusal_answers answers{};
    for (std::size_t which = 0; which < answers.size(); ++which) {
        const refusal_text text = text_of(static_cast<http_refusal>(which));
        answers[which] = refusal_for(text.status, text.fields);
    }
    return answers;
}

std::optional<http_refusal> refusal_of(request_verdict verdict) {
    switch (verdict) {
    case request_verdict::too_long:
        return http_refusal::too_large;
    case request_verdict::malformed:
    case request_verdict::incomplete:
        return http_refusal::bad_request;
    case request_verdict::complete:
        break;
    }
    return std::nullopt;
}
