#pragma once

// Tables indexed by an enumeration whose values run from 0 up: each entry
// is made by a function that switches over every value, so that the
// compiler tells of a value it forgets (-Wswitch, an error in the
// developer builds), and the table is as long as the enumeration.

#include <array>
#include <cstddef>

template <typename enumeration, std::size_t values, typename entry_maker>
constexpr auto table_of(entry_maker entry_for) {
    std::array<decltype(entry_for(enumeration{})), values> table{};
    for (std::size_t value = 0; value < values; ++value) {
        table[value] = entry_for(static_cast<enumeration>(value));
    }
    return table;
}
