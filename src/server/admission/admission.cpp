#include "admission.hpp"

namespace {

constexpr admission admitted{};

constexpr admission refused(refusal why) {
    return {admission::verdict::refuse, why, no_connection};
}

}  // namespace

admission judge_newcomer(const connection_table& table, const std::optional<ip_address>& client, bool known,
                         bool full) {
    if (known && !has_room_for(table.networks, client)) {
        return refused(refusal::source_limit);
    }
    if (!full) {
        return admitted;
    }
    const std::uint32_t closing = known ? room_to_make(table) : room_among_unknown(table);
    if (closing == no_connection) {
        return refused(known ? refusal::no_descriptor : refusal::no_room_before_header);
    }
    return {admission::verdict::make_room, refusal::made_room, closing};
}

admission judge_identified(const connection_table& table, const ip_address& client) {
    return has_room_for(table.networks, client) ? admitted : refused(refusal::source_limit);
}
