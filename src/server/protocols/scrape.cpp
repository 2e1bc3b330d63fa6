#include "scrape.hpp"

#include <fcntl.h>
#include <sys/epoll.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "connections.hpp"

namespace {

constexpr std::string_view metrics_path = "/metrics";
constexpr std::string_view healthy_path = "/-/healthy";
constexpr std::string_view ready_path = "/-/ready";
constexpr std::string_view plain_text = "text/plain; charset=utf-8";

// A short answer in plain text.
void answer_plainly(scrape& asking, std::span<char> room, std::string_view status, std::string_view text) {
    std::ranges::copy(text, room.begin());
    asking.head = answer_head(status, plain_text, text.size());
    asking.body_length = asking.request.method == http_method::head ? 0 : text.size();
}

scrape_shared& shared(connection_core& core) {
    return shared_state_of<scrape_shared>(core, protocol::metrics);
}

// The scrape on `slot`: there is one for each connection held apart, and a
// spare one for the newcomer the oldest makes room for.
std::size_t scrape_of(connection_core& core, std::uint32_t slot) {
    const auto& each = shared(core).each;
    const auto* const found = std::ranges::find(each, slot, &scrape::slot);
    return static_cast<std::size_t>((found != each.end() ? found : std::ranges::find(each, 0U, &scrape::slot)) -
                                    each.begin());
}

// What a complete request head asks for, answered.
void compose(connection_core& core, std::size_t which) {
    scrape_shared& scrapes = shared(core);
    scrape& asking = scrapes.each[which];
    std::span<char> room = scrapes.bodies[which];
    const http_request_reader& request = asking.request;
    std::string_view path = request.target.view();
    path = path.substr(0, std::min(path.find('?'), path.size()));
    const bool known =
        !request.target.overflowed && (path == metrics_path || path == healthy_path || path == ready_path);
    std::optional<http_refusal> refused = refusal_of(request.verdict);
    if (!refused && request.method == http_method::other) {
        refused = http_refusal::not_allowed;
    } else if (!refused && !known) {
        refused = http_refusal::not_found;
    }
    asking.refused = refused.has_value();
    if (refused) {
        const refusal_answer& answer = scrapes.refusals[static_cast<std::size_t>(*refused)];
        std::ranges::copy(std::span(answer.body).first(answer.body_length), room.begin());
        asking.head = answer.head;
        asking.body_length = answer.body_length;
        return;
    }
    // The loop runs, or this would not be answered; it is ready while it
    // accepts players.
    if (path == healthy_path) {
        answer_plainly(asking, room, "200 OK", "pennonryd is healthy.\n");
        return;
    }
    if (path == ready_path) {
        if (core.draining) {
            answer_plainly(asking, room, "503 Service Unavailable", "pennonryd is draining: it accepts no player.\n");
        } else {
            answer_plainly(asking, room, "200 OK", "pennonryd is ready.\n");
        }
        return;
    }
    const std::size_t length = write_exposition(core, scrapes.process, room);
    asking.head = answer_head("200 OK", exposition_type, length);
    asking.body_length = request.method == http_method::head ? 0 : length;
}

// Writes what is due of the answer; all written, the scrape ends, answered
// or a protocol fault, with a lingering close.
void send_answer(connection_core& core, std::uint32_t slot, std::size_t which, std::int64_t now_ms) {
    scrape_shared& scrapes = shared(core);
    const scrape& answering = scrapes.each[which];
    const std::array<std::string_view, 2> pieces = {
        answering.head.view(), std::string_view(scrapes.bodies[which].data(), answering.body_length)};
    switch (write_pieces(core, slot, pieces, core.records[slot].written)) {
    case written_state::failed:
        return;
    case written_state::waiting:
        watch_for(core, slot, wants_output);
        return;
    case written_state::all:
        break;
    }
    finish_output(core, slot, answering.head.view().starts_with("HTTP/1.1 200 ") ? answered : protocol_fault, now_ms);
}

void read_request(connection_core& core, std::uint32_t slot, std::size_t which, std::int64_t now_ms) {
    scrape& reading = shared(core).each[which];
    const long got = receive(core, slot);
    if (got == 0 || fatal_read_error(got)) {
        close_connection(core, slot, peer_gone);
        return;
    }
    if (got > 0 && !reading.answering) {
        read_request_head(reading.request, std::string_view(core.read_block.data(), static_cast<std::size_t>(got)));
    }
    if (reading.request.verdict == request_verdict::incomplete) {
        watch_for(core, slot, wants_input);
    } else if (!reading.answering) {
        reading.answering = true;
        compose(core, which);
        send_answer(core, slot, which, now_ms);
    }
}

void prepare_scrapes(connection_core& core, const serving_options& /*options*/) {
    scrape_shared& scrapes = *std::construct_at(&shared(core));
    scrapes.refusals = make_refusal_answers();
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    scrapes.process.started_unix_ms = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    scrapes.process.statm = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
}

void open_scrape(connection_core& core, std::uint32_t slot, std::span<char> /*input*/, std::int64_t now_ms) {
    const std::size_t which = scrape_of(core, slot);
    std::construct_at(&shared(core).each[which])->slot = slot;
    read_request(core, slot, which, now_ms);  // as it usually comes with the connection
}

void serve_scrape(connection_core& core, std::uint32_t slot, std::uint32_t events, std::int64_t now_ms) {
    const std::size_t which = scrape_of(core, slot);
    if ((events & EPOLLOUT) != 0) {
        send_answer(core, slot, which, now_ms);
    } else {
        read_request(core, slot, which, now_ms);
    }
}

std::string_view close_scrape(connection_core& core, std::uint32_t slot, close_reason /*reason*/) {
    shared(core).each[scrape_of(core, slot)].slot = 0;
    return {};
}

}  // namespace

constexpr protocol_handler scrape_handler = {
    .first_phase = session_phase::scraping,
    .slots_apart = scrape_slots,
    .bytes_per_slot = 0,
    .shared_bytes = sizeof(scrape_shared),
    .prepare = prepare_scrapes,
    .opened = open_scrape,
    .ready = serve_scrape,
    .closing = close_scrape,
};
