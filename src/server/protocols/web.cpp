/*
 * Serves the browser's side of a web listener: the page, a refusal, or a WebSocket session.
 * take_request feeds the request reader until the head has ended, then route picks the answer once
 * and for all. For a play, route also replaces the reader in web.reading with a web_play, and from
 * then on input, output, sending and closing are handed to the functions of web_play. Page and
 * refusal are built from heads that prepare_web makes once for all connections.
 */
#include "web.hpp"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "web_page.hpp"

namespace {

web_state& web_of(protocol_call call) {
    return own_state<web_state>(call);
}

bool same_in_any_case(std::string_view one, std::string_view other) {
    // The sizes are compared first, so strncasecmp, which is given one length for both, reads past
    // the end of neither; the views need no terminating NUL.
    return one.size() == other.size() && strncasecmp(one.data(), other.data(), one.size()) == 0;
}

// A Sec-WebSocket-Key: 16 bytes in base64, 24 characters.
bool is_websocket_key(std::string_view key) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 128 bits at 6 a character take 22 characters, and two '=' pad them to 24. The size test
    // comes first so that stepping back two from the end stays inside the key.
    return key.size() == 24 && key.ends_with("==") &&
           std::all_of(key.begin(), key.end() - 2, [&](char c) { return alphabet.find(c) != std::string_view::npos; });
}

// Whether `origin` (an Origin field) may open a session: none (a client
// that is no browser), the page's own (the Host's, over HTTP or HTTPS), or
// one of those `allowed` (--web-origin).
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

// What the request head, read whole, asks for.
web_state::answer route(const web_shared& answers, web_state& web) {
    const http_request_reader& request = std::get<http_request_reader>(web.reading);
    const auto refuse = [&web](http_refusal why) {
        web.refusal = why;
        return web_state::answer::refusal;
    };
    // The verdict goes first: path, method and fields are worth reading only when the head was
    // read whole and accepted.
    if (const std::optional<http_refusal> not_read = refusal_of(request.verdict)) {
        return refuse(*not_read);
    }
    const std::string_view path = path_of(request);
    if (path == "/") {
        web.head_only = request.method == http_method::head;
        // Only GET and HEAD reach the page; HEAD is noted in head_only, which web_output reads
        // later.
        return request.method == http_method::other ? refuse(http_refusal::not_allowed) : web_state::answer::page;
    }
    if (path != "/play") {
        return refuse(http_refusal::not_found);
    }
    if (request.method != http_method::get) {
        return refuse(http_refusal::not_allowed);
    }
    // A version longer than the four bytes kept still cannot equal "13", so it needs no test of
    // overflowed.
    if (!request.upgrade_to_websocket || !request.connection_upgrade || request.websocket_version.view() != "13") {
        return refuse(http_refusal::upgrade_required);
    }
    // RFC 6455's handshake is HTTP/1.1.
    if (!request.http_1_1 || !is_websocket_key(request.websocket_key.view()) || request.host.overflowed ||
        request.origin.overflowed) {
        return refuse(http_refusal::bad_request);
    }
    if (!origin_allowed(answers.origins, request.origin.view(), request.host.view())) {
        return refuse(http_refusal::forbidden);
    }
    // Must come before the emplace, which destroys the reader that `request` refers to. After the
    // next line `request` may not be touched.
    const websocket_accept accept = accept_value_of(request.websocket_key.view());
    begin_play(web.reading.emplace<web_play>(), accept);  // the request is read: it goes
    return web_state::answer::play;
}

// The request head, as it comes; once read, its answer is decided, and in
// a session what followed the head is its first frames.
protocol_reply take_request(protocol_call call, std::span<char> bytes, bool finished) {
    web_state& web = web_of(call);
    // In a play web.reading no longer holds a reader, and std::get for one would throw.
    if (web.answering == web_state::answer::play) {
        return take_frames(std::get<web_play>(web.reading), bytes, finished);
    }
    auto& request = std::get<http_request_reader>(web.reading);
    const std::size_t used = read_request_head(request, std::string_view(bytes.data(), bytes.size()));
    if (request.verdict == request_verdict::incomplete) {
        return {.phase = session_phase::awaiting_request, .done = finished, .reason = close_reason::peer_gone};
    }
    // When this gives play, `request` above refers to a destroyed object; what follows uses only
    // `web`, `used` and the bytes.
    web.answering = route(shared_state<web_shared>(call), web);
    if (web.answering == web_state::answer::play) {
        // Called even when nothing followed the head, since its reply also moves the session on to
        // the play's phases.
        return take_frames(std::get<web_play>(web.reading), bytes.subspan(used), finished);
    }
    const bool faults = web.answering == web_state::answer::refusal && is_clients_fault(web.refusal);
    // Only refusals that are the client's fault count as protocol faults; the others close as
    // answered, like the page.
    const close_reason reason = faults ? close_reason::protocol_fault : close_reason::answered;
    return {session_phase::answering, true, reason, std::nullopt};
}

void prepare_web(protocol_call call, const protocol_settings& settings) {
    web_shared& answers = *std::construct_at(&shared_state<web_shared>(call));
    std::array<char, 512> policy{};
    const int length = std::snprintf(policy.data(), policy.size(),
                                     "Content-Security-Policy: %.*s\r\nX-Content-Type-Options: nosniff\r\n"
                                     "Referrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n",
                                     static_cast<int>(web_page_policy.size()), web_page_policy.data());
    answers.page_head = answer_head(
        "200 OK", "text/html; charset=utf-8", web_page.size(),
        std::string_view(policy.data(), std::min(static_cast<std::size_t>(std::max(length, 0)), policy.size() - 1)));
    answers.refusals = make_refusal_answers();
    // Only a span is kept, so the strings behind the settings must outlive every web connection.
    answers.origins = settings.origins;
}

protocol_reply open_web(protocol_call call) {
    // Leaves answering at none and the variant at its first alternative, the request reader, as
    // take_request expects.
    std::construct_at(&web_of(call));
    return {.phase = session_phase::awaiting_request};
}

// The page, a refusal, or the play's output.
output_pieces web_output(protocol_call call) {
    const web_state& web = web_of(call);
    const web_shared& answers = shared_state<web_shared>(call);
    output_pieces out;
    if (web.answering == web_state::answer::play) {
        return play_output(std::get<web_play>(web.reading));
    }
    if (web.answer_sent) {
        return out;
    }
    if (web.answering == web_state::answer::page) {
        out.add(answers.page_head.view());
        // For HEAD an empty piece stands in for the page, while the head still states the page's
        // length.
        out.add(web.head_only ? std::string_view() : web_page);
    } else if (web.answering == web_state::answer::refusal) {
        const refusal_answer& refused = answers.refusals[index_of(web.refusal)];
        out.add(refused.head.view());
        out.add(std::string_view(refused.body.data(), refused.body_length));
    }
    return out;
}

void web_sent(protocol_call call) {
    web_state& web = web_of(call);
    if (web.answering == web_state::answer::play) {
        play_sent(std::get<web_play>(web.reading));
    }
    // Stays false if a round ends before an answer is decided, so that the answer is not taken for
    // sent.
    web.answer_sent = web.answering != web_state::answer::none;
}

std::string_view close_web(protocol_call call, close_reason reason, bool all_written) {
    web_state& web = web_of(call);
    // Only a play has closing words, its close frame; a page or a refusal ends with its last byte.
    return web.answering == web_state::answer::play ? close_play(std::get<web_play>(web.reading), reason, all_written)
                                                    : std::string_view();
}

}  // namespace

// own_state and shared_state are used with web_state and web_shared throughout, so the two sizes
// here must stay those of these types.
constexpr protocol_handler web_handler = {
    .first_phase = session_phase::awaiting_request,
    .phases = phases_of({session_phase::awaiting_request, session_phase::awaiting_number, session_phase::answering,
                         session_phase::lingering}),
    .finds_faults = true,
    .held_apart = std::nullopt,
    .bytes_per_connection = sizeof(web_state),
    .shared_bytes = sizeof(web_shared),
    .prepare = prepare_web,
    .opened = open_web,
    .take = take_request,
    .output = web_output,
    .sent = web_sent,
    .closing = close_web,
};
