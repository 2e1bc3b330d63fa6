#include "web_session.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "dialogue.hpp"
#include "server.hpp"
#include "session.hpp"
#include "web_page.hpp"

namespace {

struct refusal_text {
    std::string_view status;
    std::string_view fields;
};

constexpr refusal_text text_of(web_refusal why) {
    switch (why) {
    case web_refusal::bad_request:
        return {"400 Bad Request", {}};
    case web_refusal::forbidden:
        return {"403 Forbidden", {}};
    case web_refusal::not_found:
        return {"404 Not Found", {}};
    case web_refusal::not_allowed:
        return {"405 Method Not Allowed", "Allow: GET, HEAD\r\n"};
    case web_refusal::upgrade_required:
        return {"426 Upgrade Required", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"};
    case web_refusal::too_large:
        break;
    }
    return {"431 Request Header Fields Too Large", {}};
}

constexpr std::string_view handshake_start =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
constexpr std::string_view handshake_end = "\r\n\r\n";
constexpr frame_head opening_head = head_of_frame(opcode_text, opening.size());
constexpr std::array<std::array<char, 4>, 3> close_frames = {
    close_frame(close_normal), close_frame(close_protocol_error), close_frame(close_too_big)};

std::string_view text_of(const std::array<char, 4>& frame) {
    return {frame.data(), frame.size()};
}

std::string_view close_frame_for(std::uint16_t code) {
    return text_of(close_frames[code == close_protocol_error ? 1 : code == close_too_big ? 2 : 0]);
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
web_state::answer route(const serving_options& options, web_state& web) {
    const http_request_reader& request = std::get<http_request_reader>(web.reading);
    const auto refuse = [&web](web_refusal why) {
        web.refusal = why;
        return web_state::answer::refusal;
    };
    if (request.verdict != request_verdict::complete) {
        return refuse(request.verdict == request_verdict::too_long ? web_refusal::too_large : web_refusal::bad_request);
    }
    std::string_view path = request.target.view();
    path = request.target.overflowed ? std::string_view("?") : path.substr(0, std::min(path.find('?'), path.size()));
    if (path == "/") {
        web.head_only = request.method == http_method::head;
        return request.method == http_method::other ? refuse(web_refusal::not_allowed) : web_state::answer::page;
    }
    if (path != "/play") {
        return refuse(web_refusal::not_found);
    }
    if (request.method != http_method::get) {
        return refuse(web_refusal::not_allowed);
    }
    if (!request.upgrade_to_websocket || !request.connection_upgrade || request.websocket_version.view() != "13") {
        return refuse(web_refusal::upgrade_required);
    }
    // RFC 6455's handshake is HTTP/1.1.
    if (!request.http_1_1 || !is_websocket_key(request.websocket_key.view()) || request.host.overflowed ||
        request.origin.overflowed) {
        return refuse(web_refusal::bad_request);
    }
    if (!origin_allowed(options, request.origin.view(), request.host.view())) {
        return refuse(web_refusal::forbidden);
    }
    const websocket_accept accept = accept_value_of(request.websocket_key.view());
    web.reading.emplace<web_play>().accept = accept;  // the request is read: it goes
    return web_state::answer::play;
}

// The output as it stands, in pieces whose order and content never change
// once written: what is decided later only adds pieces at the end.
std::array<std::string_view, 8> output_of(const server& serving, std::uint32_t slot) {
    const web_state& web = serving.webs[slot];
    const web_answers& answers = serving.web;
    switch (web.answering) {
    case web_state::answer::page:
        return {answers.page_head.view(), web.head_only ? std::string_view() : web_page};
    case web_state::answer::refusal: {
        const refusal_answer& refusal = answers.refusals[static_cast<std::size_t>(web.refusal)];
        return {refusal.head.view(), std::string_view(refusal.body.data(), refusal.body_length)};
    }
    case web_state::answer::play: {
        const auto& play = std::get<web_play>(web.reading);
        const selection_scanner& scanner = serving.sessions[slot].scanner;
        const std::string_view answer = web.answered ? answer_to(scanned_selection(scanner)) : std::string_view();
        return {handshake_start, std::string_view(play.accept.data(), play.accept.size()),
                handshake_end,   opening_head.view(),
                opening,         web.answered ? play.answer_head.view() : std::string_view(),
                answer,          web.close_code != 0 ? close_frame_for(web.close_code) : std::string_view()};
    }
    case web_state::answer::none:
        break;
    }
    return {};
}

// Sends what it can of `pieces` from byte `written` on; returns the bytes
// sent, or -1 when the connection has failed.
long send_from(int descriptor, std::span<const std::string_view> pieces, std::size_t written) {
    std::array<iovec, 8> vectors{};
    std::size_t count = 0;
    for (const std::string_view piece : pieces) {
        const std::size_t skipped = std::min(written, piece.size());
        written -= skipped;
        if (skipped < piece.size()) {
            vectors[count++] = {const_cast<char*>(piece.data() + skipped), piece.size() - skipped};
        }
    }
    if (count == 0) {
        return 0;
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    const long sent = sendmsg(descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    return sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? std::max(sent, 0L) : -1;
}

std::size_t total_of(std::span<const std::string_view> pieces) {
    std::size_t total = 0;
    for (const std::string_view piece : pieces) {
        total += piece.size();
    }
    return total;
}

// The output is complete: every piece decided and written. The sending side
// is shut and the session lingers, its answer counted.
void finish_output(server& serving, std::uint32_t slot, std::int64_t now_ms) {
    session& dialogue = serving.sessions[slot];
    const web_state& web = serving.webs[slot];
    shutdown(static_cast<int>(slot), SHUT_WR);
    if (web.answered) {
        count_answer(serving, protocol::web, scanned_selection(dialogue.scanner), dialogue.accepted_us);
    }
    move_to(serving.table, slot, session_phase::lingering, now_ms);
    watch_for(serving, slot, wants_input);
}

// Writes what is due: the output in order, and a pong between frames.
void send_output(server& serving, std::uint32_t slot, std::int64_t now_ms) {
    session& dialogue = serving.sessions[slot];
    web_state& web = serving.webs[slot];
    web_play no_play;  // for a page or a refusal, which has no pong
    web_play& play = web.answering == web_state::answer::play ? std::get<web_play>(web.reading) : no_play;
    const int descriptor = static_cast<int>(slot);
    for (;;) {
        if (play.pong_written < play.pong_length) {
            const std::array<std::string_view, 1> pong = {std::string_view(play.pong.data(), play.pong_length)};
            const long sent = send_from(descriptor, pong, play.pong_written);
            if (sent < 0) {
                close_connection(serving, slot);
                return;
            }
            play.pong_written = static_cast<std::uint8_t>(play.pong_written + sent);
            if (play.pong_written < play.pong_length) {
                break;
            }
        }
        // A pong goes between frames, before the close frame, which nothing
        // follows: a ping read once the close frame has begun gets none.
        const std::array<std::string_view, 8> pieces = output_of(serving, slot);
        const std::size_t before_close = total_of(std::span(pieces).first(pieces.size() - 1));
        play.frames.pong_due = play.frames.pong_due && dialogue.written <= before_close;
        const std::span<const std::string_view> due =
            play.frames.pong_due ? std::span(pieces).first(pieces.size() - 1) : std::span(pieces);
        const long sent = send_from(descriptor, due, dialogue.written);
        if (sent < 0) {
            close_connection(serving, slot);
            return;
        }
        dialogue.written += static_cast<std::uint32_t>(sent);
        if (dialogue.written < total_of(due) || !play.frames.pong_due) {
            break;
        }
        // Between frames, a ping's pong.
        play.frames.pong_due = false;
        const frame_head head = head_of_frame(opcode_pong, play.frames.ping_length);
        std::ranges::copy(head.view(), play.pong.begin());
        std::ranges::copy(std::span(play.frames.ping).first(play.frames.ping_length), play.pong.begin() + head.length);
        play.pong_length = static_cast<std::uint8_t>(head.length + play.frames.ping_length);
        play.pong_written = 0;
    }
    const std::array<std::string_view, 8> pieces = output_of(serving, slot);
    const bool decided = web.answering != web_state::answer::play || web.close_code != 0;
    if (decided && dialogue.written == total_of(pieces) && play.pong_written == play.pong_length) {
        finish_output(serving, slot, now_ms);
    } else {
        const bool pending = dialogue.written < total_of(pieces) || play.pong_written < play.pong_length;
        watch_for(serving, slot, pending ? wants_input | wants_output : wants_input);
    }
}

// Ends the dialogue with `code`: the close frame follows what is there.
void close_with(server& serving, std::uint32_t slot, std::uint16_t code, std::int64_t now_ms) {
    web_state& web = serving.webs[slot];
    if (web.close_code == 0) {
        web.close_code = code;
    }
    if (serving.table.slots[slot].phase != session_phase::answering) {
        move_to(serving.table, slot, session_phase::answering, now_ms);
    }
}

// The client's frames: their data is the input, and its number the answer.
void take_frames(server& serving, std::uint32_t slot, std::span<char> bytes, std::int64_t now_ms) {
    web_state& web = serving.webs[slot];
    auto& play = std::get<web_play>(web.reading);
    if (play.frames.verdict != frames_verdict::reading) {
        return;
    }
    const frames_read read = read_frames(play.frames, bytes);
    selection_scanner& scanner = serving.sessions[slot].scanner;
    if (!web.answered && read.data > 0) {
        scan_selection(scanner, std::string_view(bytes.data(), read.data));
        if (scanner.finished) {
            web.answered = true;
            play.answer_head = head_of_frame(opcode_text, answer_to(scanned_selection(scanner)).size());
            close_with(serving, slot, close_normal, now_ms);
        }
    }
    switch (play.frames.verdict) {
    case frames_verdict::reading:
        break;
    case frames_verdict::closed:
        close_with(serving, slot, close_normal, now_ms);
        break;
    case frames_verdict::protocol_error:
        close_with(serving, slot, close_protocol_error, now_ms);
        break;
    case frames_verdict::too_big:
        close_with(serving, slot, close_too_big, now_ms);
        break;
    }
    send_output(serving, slot, now_ms);
}

void read_frames_in(server& serving, std::uint32_t slot, std::int64_t now_ms) {
    const long got = receive(serving, slot);
    if (got == 0 || fatal_read_error(got)) {
        close_connection(serving, slot);  // gone without a close frame
    } else if (got > 0) {
        take_frames(serving, slot, serving.read_block.first(static_cast<std::size_t>(got)), now_ms);
    }
}

// The request head, as it comes; once read, its answer begins, and in a
// session what followed the head is its first frames.
void take_request(server& serving, std::uint32_t slot, std::span<char> piece, std::int64_t now_ms) {
    web_state& web = serving.webs[slot];
    auto& request = std::get<http_request_reader>(web.reading);
    const std::size_t used = read_request_head(request, std::string_view(piece.data(), piece.size()));
    if (request.verdict == request_verdict::incomplete) {
        return;
    }
    web.answering = route(serving.options, web);
    const bool playing = web.answering == web_state::answer::play;
    move_to(serving.table, slot, playing ? session_phase::awaiting_number : session_phase::answering, now_ms);
    send_output(serving, slot, now_ms);
    if (playing && used < piece.size() && serving.table.slots[slot].phase != session_phase::free) {
        take_frames(serving, slot, piece.subspan(used), now_ms);
    }
}

}  // namespace

void make_web_answers(web_answers& answers) {
    std::array<char, 512> policy{};
    const int length = std::snprintf(policy.data(), policy.size(),
                                     "Content-Security-Policy: %.*s\r\nX-Content-Type-Options: nosniff\r\n"
                                     "Referrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n",
                                     static_cast<int>(web_page_policy.size()), web_page_policy.data());
    answers.page_head = answer_head(
        "200 OK", "text/html; charset=utf-8", web_page.size(),
        std::string_view(policy.data(), std::min(static_cast<std::size_t>(std::max(length, 0)), policy.size() - 1)));
    for (std::size_t which = 0; which < answers.refusals.size(); ++which) {
        const refusal_text text = text_of(static_cast<web_refusal>(which));
        answers.refusals[which] = refusal_for(text.status, text.fields);
    }
}

void open_web_session(server& serving, std::uint32_t slot, std::span<char> input, std::int64_t now_ms) {
    serving.webs[slot] = {};
    take_request(serving, slot, input, now_ms);
}

void serve_web_event(server& serving, std::uint32_t slot, std::uint32_t events, std::int64_t now_ms) {
    const bool readable = (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0;
    switch (serving.table.slots[slot].phase) {
    case session_phase::awaiting_request:
        if (readable) {
            const long got = receive(serving, slot);
            if (got == 0 || fatal_read_error(got)) {
                close_connection(serving, slot);
            } else if (got > 0) {
                take_request(serving, slot, serving.read_block.first(static_cast<std::size_t>(got)), now_ms);
            }
        }
        break;
    case session_phase::awaiting_number:
    case session_phase::answering:
        if ((events & EPOLLOUT) != 0) {
            send_output(serving, slot, now_ms);
        }
        if (!readable) {
            break;
        }
        // Writing may have finished the output, or closed the connection.
        switch (serving.table.slots[slot].phase) {
        case session_phase::lingering:
            throw_away_input(serving, slot);
            break;
        case session_phase::awaiting_number:
        case session_phase::answering:
            if (serving.webs[slot].answering == web_state::answer::play) {
                read_frames_in(serving, slot, now_ms);
            } else if (const long got = receive(serving, slot); got == 0 || fatal_read_error(got)) {
                close_connection(serving, slot);  // a request answered but for its body: what follows is dropped
            }
            break;
        case session_phase::free:
        case session_phase::awaiting_header:
        case session_phase::awaiting_request:
            break;
        }
        break;
    case session_phase::lingering:
        throw_away_input(serving, slot);
        break;
    case session_phase::awaiting_header:
    case session_phase::free:
        break;
    }
}

bool origin_allowed(const serving_options& options, std::string_view origin, std::string_view host) {
    if (origin.empty()) {
        return true;
    }
    const auto names = [origin](std::string_view allowed) { return same_in_any_case(origin, allowed); };
    const auto is_own = [origin, host](std::string_view scheme) {
        return !host.empty() && origin.size() == scheme.size() + host.size() &&
               same_in_any_case(origin.substr(0, scheme.size()), scheme) &&
               same_in_any_case(origin.substr(scheme.size()), host);
    };
    constexpr std::array<std::string_view, 2> schemes = {"http://", "https://"};
    return std::ranges::any_of(std::span(options.web_origins).first(options.web_origin_count), names) ||
           std::ranges::any_of(schemes, is_own);
}
