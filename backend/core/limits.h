#pragma once
// What the HTTP service lets one local client cost it.
#include <chrono>
#include <cstddef>

namespace brisolt {

// The service's limits. Defaults are the product's; tests make the times short.
struct ServerLimits {
    // Open connections at most (also never more than the descriptor limit less kReserve).
    size_t max_connections = 512;
    // Descriptors kept free for the jobs (pipes, downloads, archives, files).
    size_t reserve_descriptors = 32;
    // A connection not yet read in a poll() round is never closed to make room for another: its
    // whole request may be waiting in its socket. One that has sent part of a request is not
    // closed before it is this old either; one that has sent nothing at all may be at once.
    std::chrono::milliseconds eviction_grace{250};
    // A connection must deliver its whole head and body this long after it was accepted.
    std::chrono::milliseconds request_deadline{std::chrono::seconds(10)};
    // A client has this long to take its answer.
    std::chrono::milliseconds write_deadline{std::chrono::seconds(10)};
    // After the answer, what the client still sends is read and dropped for this long and up to
    // this many bytes, so that closing does not reset the connection before it reads the answer.
    std::chrono::milliseconds drain_time{std::chrono::seconds(1)};
    size_t drain_bytes = 2 * 1024 * 1024;
};

}  // namespace brisolt
