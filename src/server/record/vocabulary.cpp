/*
 * Turns the vocabulary's enumerations and close reasons into fixed text labels. Each enumeration
 * has a switch that spells its labels, and the compiler runs it over the values from 0 up to fill
 * a constant table. A close reason's label is put together from those same switches into a buffer
 * of its own, also at compile time. At run time each label_of overload only indexes its table, so
 * it allocates nothing and the views it returns stay valid for the whole run.
 */
#include "vocabulary.hpp"

#include <algorithm>

#include "enumeration_table.hpp"

namespace {

// The last enumerator breaks to the return after the switch, so every path returns a label without
// a default case, which would silence the warning about a forgotten value. The other label
// functions have the same shape.
constexpr std::string_view protocol_label(protocol which) {
    switch (which) {
    case protocol::dialogue:
        return "dialogue";
    case protocol::web:
        return "web";
    case protocol::metrics:
        break;
    }
    return "metrics";
}

constexpr std::string_view phase_label(session_phase which) {
    switch (which) {
    case session_phase::free:
        return "free";
    case session_phase::awaiting_header:
        return "awaiting_header";
    case session_phase::awaiting_request:
        return "awaiting_request";
    case session_phase::awaiting_number:
        return "awaiting_number";
    case session_phase::answering:
        return "answering";
    case session_phase::lingering:
        return "lingering";
    case session_phase::scraping:
        break;
    }
    return "scraping";
}

constexpr std::string_view refusal_label(refusal which) {
    switch (which) {
    case refusal::source_limit:
        return "source_limit";
    case refusal::made_room:
        return "made_room";
    case refusal::untrusted:
        return "untrusted";
    case refusal::header_invalid:
        return "header_invalid";
    case refusal::header_not_served:
        return "header_not_served";
    case refusal::header_cut_short:
        return "header_cut_short";
    case refusal::no_room_before_header:
        return "no_room_before_header";
    case refusal::no_descriptor:
        return "no_descriptor";
    case refusal::cannot_watch:
        break;
    }
    return "cannot_watch";
}

// Two labels differ from their enumerators here: unknown gives "not_yet_known" and local gives
// "local_clients".
constexpr std::string_view level_label(room_level which) {
    switch (which) {
    case room_level::lingering:
        return "lingering";
    case room_level::unknown:
        return "not_yet_known";
    case room_level::local:
        return "local_clients";
    case room_level::ipv4_16:
        return "ipv4_16";
    case room_level::ipv6_32:
        break;
    }
    return "ipv6_32";
}

constexpr std::string_view answer_label(answer_kind which) {
    switch (which) {
    case answer_kind::norway:
        return "norway";
    case answer_kind::xorway:
        return "xorway";
    case answer_kind::andway:
        return "andway";
    case answer_kind::rebuke:
        return "rebuke";
    case answer_kind::other:
        break;
    }
    return "other";
}

constexpr std::string_view kind_label(reason_kind which) {
    switch (which) {
    case reason_kind::answered:
        return "answered";
    case reason_kind::peer_gone:
        return "peer_gone";
    case reason_kind::protocol_fault:
        return "protocol_fault";
    case reason_kind::server_stopping:
        return "server_stopping";
    case reason_kind::deadline:
        return "deadline";
    case reason_kind::refused:
        break;
    }
    return "refused";
}

// Every reason's label, spelled out once: "KIND" or "KIND_DETAIL".
struct reason_label {
    std::array<char, 40> text{};
    std::size_t length = 0;
};

// The phase counts only for a deadline and the refusal only for a refused reason; other kinds
// ignore both. A deadline in awaiting_header gives "deadline_awaiting_header", 8 + 1 + 15 = 24
// characters.
constexpr reason_label spelled(close_reason reason) {
    reason_label label;
    const auto add = [&label](std::string_view part) {
        // Each part lands where the last one ended. While the table is built at compile time, a
        // write past the buffer's 40 characters is an error that stops the build.
        std::ranges::copy(part, label.text.begin() + static_cast<std::ptrdiff_t>(label.length));
        label.length += part.size();
    };
    add(kind_label(reason.kind));
    if (reason.kind == reason_kind::deadline) {
        add("_");
        add(phase_label(reason.phase));
    } else if (reason.kind == reason_kind::refused) {
        add("_");
        add(refusal_label(reason.why));
    }
    return label;
}

// Entry i spells reason_at(i) and label_of looks it up with index_of, so the two must stay
// inverses of each other or reasons get the wrong labels.
constexpr auto reason_labels = [] {
    std::array<reason_label, close_reasons> labels{};
    for (std::size_t index = 0; index < labels.size(); ++index) {
        labels[index] = spelled(reason_at(index));
    }
    return labels;
}();
// Refuses a label that fills the buffer exactly, which the copying would accept, so at least one
// zero follows each text.
static_assert(std::ranges::all_of(reason_labels, [](const reason_label& label) { return label.length < 40; }));

constexpr auto protocol_labels = table_of<protocol, protocols>(protocol_label);
constexpr auto phase_labels = table_of<session_phase, session_phases>(phase_label);
constexpr auto refusal_labels = table_of<refusal, refusals>(refusal_label);
constexpr auto level_labels = table_of<room_level, room_levels>(level_label);
constexpr auto answer_labels = table_of<answer_kind, answer_kinds>(answer_label);

}  // namespace

// The index is not checked, here or in the overloads below: the value must be one of the
// enumerators.
std::string_view label_of(protocol which) {
    return protocol_labels[static_cast<std::size_t>(which)];
}

std::string_view label_of(session_phase which) {
    return phase_labels[static_cast<std::size_t>(which)];
}

std::string_view label_of(refusal which) {
    return refusal_labels[static_cast<std::size_t>(which)];
}

std::string_view label_of(room_level which) {
    return level_labels[static_cast<std::size_t>(which)];
}

std::string_view label_of(answer_kind which) {
    return answer_labels[static_cast<std::size_t>(which)];
}

std::string_view label_of(close_reason reason) {
    // Bound by reference because the view returned points into the entry's own characters; a local
    // copy would leave it dangling.
    const reason_label& label = reason_labels[index_of(reason)];
    return {label.text.data(), label.length};
}
