#pragma once

// The head of an HTTP/1.1 answer, written whole: its status line, the
// fields every answer of this server carries, and an empty line. Every
// answer closes its connection after its body.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http_request.hpp"

struct http_answer_head {
    std::array<char, 1024> text{};
    std::size_t length = 0;
    [[nodiscard]] std::string_view view() const { return {text.data(), length}; }
};

// `status` ("200 OK", "404 Not Found", ...), the body's type and length,
// and `extra_fields`, each ending with CRLF.
http_answer_head answer_head(std::string_view status, std::string_view content_type, std::size_t body_length,
                             std::string_view extra_fields = {});

// A plain text answer for a request refused: its head and its body, the
// status itself and a newline.
struct refusal_answer {
    http_answer_head head;
    std::array<char, 64> body{};
    std::size_t body_length = 0;
};

// The requests this server refuses, on its web and its metrics listeners
// alike, each with its status.
enum class http_refusal : std::uint8_t { bad_request, forbidden, not_found, not_allowed, upgrade_required, too_large };
inline constexpr std::size_t http_refusals = 6;

// Every refusal's answer, made once.
using refusal_answers = std::array<refusal_answer, http_refusals>;
refusal_answers make_refusal_answers();

// What refuses a request head that was not read whole (too long, or not
// HTTP); none for one read whole.
std::optional<http_refusal> refusal_of(request_verdict verdict);
