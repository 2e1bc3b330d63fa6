#pragma once

// The server's budget of descriptors: a connection slot for each one the
// limit allows beyond those it keeps (the standard streams, its own, any its
// launcher left open), and a spare one held for the moment no other is
// left, so that a connection waiting in the queue is taken off, not spun on.

#include <cstdint>

struct descriptor_budget {
    std::uint64_t limit = 0;      // the soft limit in force
    std::uint64_t kept = 0;       // open before any connection
    std::uint64_t set_aside = 0;  // for the operator's scrapes, never a player's
    std::uint32_t capacity = 0;   // connection slots mapped
    int spare = -1;
};

// A closed standard stream would be the lowest free descriptor, and the
// first connection accepted would land there (and descriptor 0 stands for
// no connection): each is held open on /dev/null.
void hold_standard_streams();

// Raises the soft descriptor limit as far as the hard one allows and
// `capacity` can use, and notes the limit in force.
void raise_descriptor_limit(descriptor_budget& budget);

// Counts the descriptors open now below the limit, and opens the spare one.
void count_descriptors_kept(descriptor_budget& budget);

// Connection slots the limit leaves, beside the descriptors kept and those
// set aside.
std::uint32_t usable_slots(const descriptor_budget& budget);

// The spare descriptor is given up for the moment a newcomer must be taken
// off the queue while no other descriptor is free, and taken again after.
void give_up_spare(descriptor_budget& budget);
void take_spare_again(descriptor_budget& budget);
