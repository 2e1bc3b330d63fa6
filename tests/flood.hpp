#pragma once

// A flood of connections held open against a server by one thread of its
// own: one connection for each identity (a local address to connect from,
// and what it sends as soon as it is connected, such as a PROXY header),
// made again at once whenever the server closes it, until the flood is
// stopped. It reads and drops whatever the server writes.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

struct flood_identity {
    std::string from;         // a local address to connect from
    std::string first_words;  // sent once the connection is made
};

class flood {
public:
    flood(std::uint16_t port, std::vector<flood_identity> identities);
    flood(const flood&) = delete;
    flood& operator=(const flood&) = delete;
    ~flood();

    // Stops the flood and closes its connections.
    void stop();
    // Connections made so far, and those of them the server has closed.
    [[nodiscard]] std::uint64_t made() const { return made_.load(); }
    [[nodiscard]] std::uint64_t closed_by_server() const { return closed_.load(); }

private:
    void run();

    std::uint16_t port_;
    std::vector<flood_identity> identities_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> made_{0};
    std::atomic<std::uint64_t> closed_{0};
    std::thread thread_;
};

// Raises this process's soft descriptor limit to its hard one, for tests
// that hold thousands of connections.
void allow_every_descriptor();
