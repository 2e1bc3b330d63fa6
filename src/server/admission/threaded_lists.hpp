#pragma once

// Lists threaded through their members' own fields, as the connection table
// and its network counts keep them; 0 ends each (slot 0 is never a
// connection, group 0 is the root, bucket 0 is never used). `previous` and
// `next` name a member's links.

#include <cstdint>
#include <span>

template <auto previous, auto next, typename member_type>
void append(std::span<member_type> members, std::uint32_t& first, std::uint32_t& last, std::uint32_t member) {
    members[member].*previous = last;
    members[member].*next = 0;
    (last == 0 ? first : members[last].*next) = member;
    last = member;
}

template <auto previous, auto next, typename member_type>
void unlink(std::span<member_type> members, std::uint32_t& first, std::uint32_t& last, std::uint32_t member) {
    const member_type& leaving = members[member];
    (leaving.*previous == 0 ? first : members[leaving.*previous].*next) = leaving.*next;
    (leaving.*next == 0 ? last : members[leaving.*next].*previous) = leaving.*previous;
}
