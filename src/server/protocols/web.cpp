#include "web.hpp"

#include <sys/epoll.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "connections.hpp"
#include "web_page.hpp"

namespace {

web_state& web_of(connection_core& core, std::uint32_t slot) {
    return state_of<web_state>(core, protocol::web, slot);
}

web_shared& shared(connection_core& core) {
    return shared_state_of<web_shared>(core, protocol::web);
}

bool same_in_any_case(std::string_view one, std::string_view other) {
    return one.size() == other.size() && std::equal(one.begin(), one.end(), other.begin(), [](char a, char b) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(a) == lower(b);
           });
}

// A Sec-WebSocket-Key: 16 bytes in base64, 24 characters.
bool is_websocket_key(std::string_view key) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return key.size() == 24 && key.ends_with("==") &&
           std::all_of(key.begin(), key.end() - 2, [&](char c) { return alphabet.find(c) != std::string_view::npos; });
}

// What the request head, read whole, asks for.
web_state::answer route(const web_shared& answers, web_state& web) {
    const http_request_reader& request = std::get<http_request_reader>(web.reading);
    const auto refuse = [&web](http_refusal why) {
        web.refusal = why;
        return web_state::answer::refusal;
    };
    if (const std::optional<http_refusal> not_read = refusal_of(request.verdict)) {
        return refuse(*not_read);
    }
    std::string_view path = request.target.view();
    path = request.target.overflowed ? std::string_view("?") : path.substr(0, std::min(path.find('?'), path.size()));
    if (path == "/") {
        web.head_only = request.method == http_method::head;
        return request.method == http_method::other ? refuse(http_refusal::not_allowed) : web_state::answer::page;
    }
    if (path != "/play") {
        return refuse(http_refusal::not_found);
    }
    if (request.method != http_method::get) {
        return refuse(http_refusal::not_allowed);
    }
    if (!request.upgrade_to_websocket || !request.connection_upgrade || request.websocket_version.view() != "13") {
        return refuse(http_refusal::upgrade_required);
    }
    // RFC 6455's handshake is HTTP/1.1.
    if (!request.http_1_1 || !is_websocket_key(request.websocket_key.view()) || request.host.overflowed ||
        request.origin.overflowed) {
        return refuse(http_refusal::bad_request);
    }
    if (!origin_allowed(std::span(answers.origins).first(answers.origin_count), request.origin.view(),
                        request.host.view())) {
        return refuse(http_refusal::forbidden);
    }
    const websocket_accept accept = accept_value_of(request.websocket_key.view());
    web.reading.emplace<web_play>().accept = accept;  // the request is read: it goes
    return web_state::answer::play;
}

// Writes what is due of the page or a refusal; all written, the connection
// ends: answered for the page, a protocol fault for a refusal.
void send_answer(connection_core& core, std::uint32_t slot, std::int64_t now_ms) {
    const web_state& web = web_of(core, slot);
    const web_shared& answers = shared(core);
    const refusal_answer& refused = answers.refusals[static_cast<std::size_t>(web.refusal)];
    const std::array<std::string_view, 2> pieces =
        web.answering == web_state::answer::page
            ? std::array{answers.page_head.view(), web.head_only ? std::string_view() : web_page}
            : std::array{refused.head.view(), std::string_view(refused.body.data(), refused.body_length)};
    switch (write_pieces(core, slot, pieces, core.records[slot].written)) {
    case written_state::failed:
        return;
    case written_state::waiting:
        watch_for(core, slot, wants_input | wants_output);
        return;
    case written_state::all:
        break;
    }
    finish_output(core, slot, web.answering == web_state::answer::page ? answered : protocol_fault, now_ms);
}

// The request head, as it comes; once read, its answer begins, and in a
// session what followed the head is its first frames.
void take_request(connection_core& core, std::uint32_t slot, std::span<char> piece, std::int64_t now_ms) {
    web_state& web = web_of(core, slot);
    auto& request = std::get<http_request_reader>(web.reading);
    const std::size_t used = read_request_head(request, std::string_view(piece.data(), piece.size()));
    if (request.verdict == request_verdict::incomplete) {
        watch_for(core, slot, wants_input);
        return;
    }
    web.answering = route(shared(core), web);
    if (web.answering == web_state::answer::play) {
        start_play(core, slot, std::get<web_play>(web.reading), piece.subspan(used), now_ms);
        return;
    }
    move_to(core, slot, session_phase::answering, now_ms);
    send_answer(core, slot, now_ms);
}

void prepare_web(connection_core& core, const serving_options& options) {
    web_shared& answers = *std::construct_at(&shared(core));
    std::array<char, 512> policy{};
    const int length = std::snprintf(policy.data(), policy.size(),
                                     "Content-Security-Policy: %.*s\r\nX-Content-Type-Options: nosniff\r\n"
                                     "Referrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n",
                                     static_cast<int>(web_page_policy.size()), web_page_policy.data());
    answers.page_head = answer_head(
        "200 OK", "text/html; charset=utf-8", web_page.size(),
        std::string_view(policy.data(), std::min(static_cast<std::size_t>(std::max(length, 0)), policy.size() - 1)));
    answers.refusals = make_refusal_answers();
    answers.origins = options.web_origins;
    answers.origin_count = options.web_origin_count;
}

void open_web(connection_core& core, std::uint32_t slot, std::span<char> input, std::int64_t now_ms) {
    std::construct_at(&web_of(core, slot));
    take_request(core, slot, input, now_ms);
}

void serve_web(connection_core& core, std::uint32_t slot, std::uint32_t events, std::int64_t now_ms) {
    web_state& web = web_of(core, slot);
    if (web.answering == web_state::answer::play) {
        serve_play(core, slot, std::get<web_play>(web.reading), events, now_ms);
    } else if ((events & EPOLLOUT) != 0) {
        send_answer(core, slot, now_ms);
    } else if (const long got = receive(core, slot); got == 0 || fatal_read_error(got)) {
        close_connection(core, slot, peer_gone);
    } else if (got > 0 && web.answering == web_state::answer::none) {
        take_request(core, slot, core.read_block.first(static_cast<std::size_t>(got)), now_ms);
    }  // else a request answered but for its body: what follows is dropped
}

std::string_view close_web(connection_core& core, std::uint32_t slot, close_reason reason) {
    web_state& web = web_of(core, slot);
    return web.answering == web_state::answer::play ? close_play(core, slot, std::get<web_play>(web.reading), reason)
                                                    : std::string_view();
}

}  // namespace

bool origin_allowed(std::span<const std::string_view> allowed, std::string_view origin, std::string_view host) {
    if (origin.empty()) {
        return true;
    }
    const auto names = [origin](std::string_view allowed_one) { return same_in_any_case(origin, allowed_one); };
    const auto is_own = [origin, host](std::string_view scheme) {
        return !host.empty() && origin.size() == scheme.size() + host.size() &&
               same_in_any_case(origin.substr(0, scheme.size()), scheme) &&
               same_in_any_case(origin.substr(scheme.size()), host);
    };
    constexpr std::array<std::string_view, 2> schemes = {"http://", "https://"};
    return std::ranges::any_of(allowed, names) || std::ranges::any_of(schemes, is_own);
}

constexpr protocol_handler web_handler = {
    .first_phase = session_phase::awaiting_request,
    .slots_apart = 0,
    .bytes_per_slot = sizeof(web_state),
    .shared_bytes = sizeof(web_shared),
    .prepare = prepare_web,
    .opened = open_web,
    .ready = serve_web,
    .closing = close_web,
};
