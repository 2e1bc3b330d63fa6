/*
 * Answers an operator's HTTP request with one whole response, then ends the session. Bytes pass
 * from take_request into the request reader; once the head has ended or been refused, compose
 * fills the connection's own head and body, which scrape_output offers until sent_whole marks them
 * gone. Before the other functions run, prepare_scrapes must have built the shared state and
 * open_scrape the connection's.
 */
#include "scrape.hpp"

#include <fcntl.h>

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
    // HEAD gets the head of the full answer, length included, but none of its bytes. The text must
    // fit in `room`, for the copy above checks no bound.
    asking.body_length = asking.request.method == http_method::head ? 0 : text.size();
}

// What a complete request head asks for, answered; its refusal, if refused.
std::optional<http_refusal> compose(scrape& asking, const scrape_shared& scrapes) {
    const std::span<char> room = asking.body;
    const connection_core& server = *scrapes.server;
    const http_request_reader& request = asking.request;
    const std::string_view path = path_of(request);
    // The first check that fails decides: the head's verdict, then the method, then the path. A
    // well-formed POST to an unknown path is therefore not_allowed, not not_found.
    std::optional<http_refusal> refused = refusal_of(request.verdict);
    if (!refused && request.method == http_method::other) {
        refused = http_refusal::not_allowed;
    } else if (!refused && path != metrics_path && path != healthy_path && path != ready_path) {
        refused = http_refusal::not_found;
    }
    if (refused) {
        // The refusals are indexed by the enumerator's value, so their order has to follow
        // http_refusal.
        const refusal_answer& answer = scrapes.refusals[static_cast<std::size_t>(*refused)];
        std::ranges::copy(std::span(answer.body).first(answer.body_length), room.begin());
        asking.head = answer.head;
        asking.body_length = answer.body_length;
        return refused;
    }
    // The loop runs, or this would not be answered; it is ready while it
    // accepts players.
    if (path == healthy_path) {
        answer_plainly(asking, room, "200 OK", "pennonryd is healthy.\n");
        return std::nullopt;
    }
    if (path == ready_path) {
        // Draining or having no slot is enough for a 503; when both hold, the text speaks of
        // draining, which is tested first.
        const bool slotless = usable_slots(server.descriptors) == 0;
        answer_plainly(asking, room, server.draining || slotless ? "503 Service Unavailable" : "200 OK",
                       server.draining ? "pennonryd is draining: it accepts no player.\n"
                       : slotless ? "pennonryd has no connection slot for a player: its descriptor limit leaves none.\n"
                                  : "pennonryd is ready.\n");
        return std::nullopt;
    }
    // Written for HEAD as well, since the length its head states is known only once the exposition
    // exists.
    const std::size_t length = write_exposition(server, scrapes.process, room);
    asking.head = answer_head("200 OK", exposition_type, length);
    asking.body_length = request.method == http_method::head ? 0 : length;
    return std::nullopt;
}

scrape& scrape_of(protocol_call call) {
    return own_state<scrape>(call);
}

// The request head, as it comes; once read, its answer.
protocol_reply take_request(protocol_call call, std::span<char> bytes, bool finished) {
    scrape& asking = scrape_of(call);
    // The count of bytes used is not needed here: the answer ends the session, so nothing after
    // the head is read.
    read_request_head(asking.request, std::string_view(bytes.data(), bytes.size()));
    if (asking.request.verdict == request_verdict::incomplete) {
        // Input that ends inside the head ends the session as peer_gone, with nothing composed.
        return {.phase = session_phase::scraping, .done = finished, .reason = close_reason::peer_gone};
    }
    const std::optional<http_refusal> refused = compose(asking, shared_state<scrape_shared>(call));
    const close_reason reason =
        refused && is_clients_fault(*refused) ? close_reason::protocol_fault : close_reason::answered;
    return {session_phase::scraping, true, reason, std::nullopt};
}

void prepare_scrapes(protocol_call call, const protocol_settings& settings) {
    // Starts the object's life in the storage that shared_bytes sizes; compose reads it for every
    // scrape afterwards.
    scrape_shared& scrapes = *std::construct_at(&shared_state<scrape_shared>(call));
    scrapes.refusals = make_refusal_answers();
    scrapes.server = settings.server;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Widened before it is multiplied, so that a 32-bit time_t could not overflow. 1700000000 s
    // and 250000000 ns give 1700000000250.
    scrapes.process.started_unix_ms = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    // Opened once and kept with the process facts handed to write_exposition; O_CLOEXEC keeps it
    // from any program the process executes.
    scrapes.process.statm = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
}

protocol_reply open_scrape(protocol_call call) {
    std::construct_at(&scrape_of(call));
    return {.phase = session_phase::scraping};
}

output_pieces scrape_output(protocol_call call) {
    const scrape& asking = scrape_of(call);
    output_pieces out;
    // Until the verdict is in, head and body hold no answer; after sent_whole there is nothing
    // more to offer.
    if (asking.request.verdict != request_verdict::incomplete && !asking.sent) {
        out.add(asking.head.view());
        out.add(std::string_view(asking.body.data(), asking.body_length));
    }
    return out;
}

void sent_whole(protocol_call call) {
    scrape_of(call).sent = true;
}

}  // namespace

// constexpr alone would keep this constant private to its source file; the extern declaration in
// the header gives it external linkage.
constexpr protocol_handler scrape_handler = {
    .first_phase = session_phase::scraping,
    .phases = phases_of({session_phase::scraping}),
    .finds_faults = true,
    .held_apart = scrape_slots,
    .bytes_per_connection = sizeof(scrape),
    .shared_bytes = sizeof(scrape_shared),
    .prepare = prepare_scrapes,
    .opened = open_scrape,
    .take = take_request,
    .output = scrape_output,
    .sent = sent_whole,
    .closing = nullptr,
};
