#pragma once
// The local HTTP API: a small HTTP/1.x request reader over POSIX sockets and the request
// handler. Every answer is HTTP/1.0 with a fixed set of headers, no Content-Length, and the
// connection closed after the body; one request per connection.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/core/backend.h"
#include "backend/core/job.h"

namespace brisolt {

struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
    // The first value of a header, or nullopt when absent.
    std::optional<std::string> header(std::string_view lower_name) const;
};

struct Answer {
    int status = 200;
    std::string body;
    std::string type = "application/json";
    bool send = true;  // false: close the connection without an answer
};

namespace detail {

inline constexpr size_t kMaxHeadBytes = 16384;
inline constexpr size_t kMaxHeaders = 100;
inline constexpr size_t kMaxBody = 2048;

// Parses a request head (request line and headers, up to and including the blank line).
// Returns nullopt and sets `error` when the head is malformed.
std::optional<Request> parse_head(std::string_view head, std::string& error);

// Reads Content-Length under the API's rules. Returns the length, or throws
// std::runtime_error with the 400 text ("Request too large" above 2048).
size_t body_length(const Request& request);

// Validates an action body; throws std::runtime_error with the 400 text on failure.
JobRequest parse_action(std::string_view body, const DispatchTable& table = {});

// The exact bytes of an answer: status line, Server, Date, the five fixed headers, body.
std::string render(const Answer& answer, std::string_view date);

std::string http_date(std::chrono::system_clock::time_point when);

}  // namespace detail

class Server {
  public:
    Server(Backend& backend, DispatchTable table);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1 on a port the system picks and listens; returns the port.
    // Throws std::runtime_error on failure.
    int listen();
    // Accepts connections, one thread each, until stop().
    void serve();
    void stop();

    // The handler of one request; `read_body(n)` reads n body bytes (fewer at end of stream).
    Answer handle(const Request& request, const std::function<std::string(size_t)>& read_body);

    // Read time-out of a connection, so that a silent client cannot hold a thread forever.
    std::chrono::milliseconds read_timeout{std::chrono::seconds(10)};

  private:
    void serve_connection(int fd);
    Answer get(const Request& request);
    Answer post(const Request& request, const std::function<std::string(size_t)>& read_body);

    Backend& backend_;
    DispatchTable table_;
    int listen_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> quit_{false};
};

}  // namespace brisolt
