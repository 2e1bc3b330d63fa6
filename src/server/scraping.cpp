/*
 * Serves metrics scrapes on non-blocking reads and writes, each slot going from free through
 * reading and answering to lingering and back. A newcomer is given a slot and read from at once;
 * later epoll events carry the slot's index back here. As soon as a request head is complete or
 * rejected, its answer is composed and sent in the same call, and what the socket does not take
 * waits for EPOLLOUT. The start time set on arrival bounds the whole exchange, lingering included.
 */
#include "scraping.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "exposition.hpp"
#include "server.hpp"
#include "session.hpp"

namespace {

constexpr std::string_view metrics_path = "/metrics";

// Closes before resetting, as the reset forgets the descriptor. The default value also marks the
// slot free, so its index can be taken again.
void finish(scrape& done) {
    close(done.descriptor);
    done = {};
}

// Slots never overlap: slot 2 has the 32768 bytes from offset 65536.
std::span<char> body_room(server& serving, std::size_t which) {
    return serving.scrapers.bodies.subspan(which * longest_exposition, longest_exposition);
}

// What a complete request head asks for, answered.
void compose(server& serving, std::size_t which) {
    scrape& asking = serving.scrapers.each[which];
    const http_request_reader& request = asking.request;
    std::string_view path = request.target.view();
    // Without a query, find gives npos and min keeps the whole path; "/metrics?x=1" becomes
    // "/metrics".
    path = path.substr(0, std::min(path.find('?'), path.size()));
    std::span<char> room = body_room(serving, which);
    if (request.verdict != request_verdict::complete || request.method == http_method::other || path != metrics_path ||
        request.target.overflowed) {
        // The verdict is judged before the method and the path, so a malformed head gets 400
        // whatever its method. A target that overflowed ends as 404, even if the part kept reads
        // "/metrics".
        const refusal_answer refused =
            request.verdict == request_verdict::too_long   ? refusal_for("431 Request Header Fields Too Large")
            : request.verdict != request_verdict::complete ? refusal_for("400 Bad Request")
            : request.method == http_method::other ? refusal_for("405 Method Not Allowed", "Allow: GET, HEAD\r\n")
                                                   : refusal_for("404 Not Found");
        // Copied because the slot keeps only a span, and `refused` is gone when this returns while
        // sending may go on over later events.
        std::ranges::copy(std::span(refused.body).first(refused.body_length), room.begin());
        asking.head = refused.head;
        asking.body = room.first(refused.body_length);
        return;
    }
    const std::size_t length = write_exposition(serving, room);
    asking.head = answer_head("200 OK", exposition_type, length);
    // HEAD sends no body, yet its head still announces the length GET would have.
    asking.body = request.method == http_method::head ? room.first(0) : room.first(length);
}

// Writes what is due of the answer; all written, the sending side is shut
// and what the client still sends is read and dropped until it closes.
void send_answer(server& serving, std::size_t which) {
    scrape& answering = serving.scrapers.each[which];
    const std::string_view head = answering.head.view();
    std::array<iovec, 2> pieces{};
    std::size_t count = 0;
    if (answering.written < head.size()) {
        pieces[count++] = {const_cast<char*>(head.data() + answering.written), head.size() - answering.written};
    }
    // `written` counts through head and body together: with a head of 100 bytes and 160 written,
    // the head is skipped and the body resumes at byte 60.
    const std::size_t body_from = answering.written > head.size() ? answering.written - head.size() : 0;
    if (body_from < answering.body.size()) {
        pieces[count++] = {const_cast<char*>(answering.body.data() + body_from), answering.body.size() - body_from};
    }
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = count;
    // MSG_NOSIGNAL makes a client already gone an EPIPE error here, not a SIGPIPE that would end
    // the server.
    const long sent = count == 0 ? 0 : sendmsg(answering.descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        finish(answering);
        return;
    }
    answering.written += sent > 0 ? static_cast<std::size_t>(sent) : 0;
    const bool done = answering.written == head.size() + answering.body.size();
    answering.now = done ? scrape::phase::lingering : scrape::phase::answering;
    if (done) {
        shutdown(answering.descriptor, SHUT_WR);
    }
    if (change_watch(serving.loop, answering.descriptor, done ? EPOLLIN : EPOLLOUT,
                     {source_kind::scrape, static_cast<std::uint32_t>(which)}) != 0) {
        finish(answering);
    }
}

void read_request(server& serving, std::size_t which) {
    scrape& reading = serving.scrapers.each[which];
    const long got = recv(reading.descriptor, serving.read_block.data(), serving.read_block.size(), MSG_DONTWAIT);
    if (got == 0 || fatal_read_error(got)) {
        finish(reading);
        return;
    }
    if (got < 0) {
        return;
    }
    if (reading.now == scrape::phase::lingering) {
        return;  // read and dropped
    }
    // The read block is shared by the whole server, so a head that comes in pieces is carried
    // between calls by the slot's own reader.
    read_request_head(reading.request, std::string_view(serving.read_block.data(), static_cast<std::size_t>(got)));
    if (reading.request.verdict != request_verdict::incomplete) {
        compose(serving, which);
        send_answer(serving, which);
    }
}

}  // namespace

std::size_t open_scrapers(const scrape_pool& scrapers) {
    return static_cast<std::size_t>(
        std::ranges::count_if(scrapers.each, [](const scrape& one) { return one.now != scrape::phase::free; }));
}

void welcome_scraper(server& serving, int descriptor, std::int64_t now_ms) {
    std::array<scrape, scrape_slots>& each = serving.scrapers.each;
    auto* slot = std::ranges::find_if(each, [](const scrape& one) { return one.now == scrape::phase::free; });
    if (slot == each.end()) {
        // The oldest goes whatever its phase, even in the middle of its answer.
        slot = std::ranges::min_element(each, {}, &scrape::began_ms);
        finish(*slot);
    }
    *slot = {};
    slot->now = scrape::phase::reading;
    slot->descriptor = descriptor;
    slot->began_ms = now_ms;
    const auto which = static_cast<std::size_t>(slot - each.begin());
    if (watch(serving.loop, descriptor, EPOLLIN, {source_kind::scrape, static_cast<std::uint32_t>(which)}) != 0) {
        finish(*slot);  // the system will not watch it: the scraper tries again
        return;
    }
    read_request(serving, which);  // as it usually comes with the connection
}

void serve_scraper(server& serving, std::size_t which, std::uint32_t events, std::int64_t /*now_ms*/) {
    const scrape& scraping = serving.scrapers.each[which];
    if (scraping.now == scrape::phase::answering && (events & EPOLLOUT) != 0) {
        send_answer(serving, which);
    } else if (scraping.now != scrape::phase::free && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        read_request(serving, which);
    }
}

void close_overdue_scrapers(server& serving, std::int64_t now_ms) {
    for (scrape& one : serving.scrapers.each) {
        if (one.now != scrape::phase::free && one.began_ms + scrape_deadline_ms <= now_ms) {
            finish(one);
        }
    }
}

std::int64_t next_scrape_deadline_ms(const server& serving) {
    std::int64_t next = -1;
    for (const scrape& one : serving.scrapers.each) {
        // The same sum as in close_overdue_scrapers, which closes at equality: a scrape begun at
        // 1000 is due at 6000, and a loop waking exactly then closes it instead of waking again at
        // once.
        if (one.now != scrape::phase::free && (next < 0 || one.began_ms + scrape_deadline_ms < next)) {
            next = one.began_ms + scrape_deadline_ms;
        }
    }
    return next;
}
