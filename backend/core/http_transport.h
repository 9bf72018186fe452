#pragma once
// The HTTP transport of the local service: requests framed out of the bytes a client sends,
// answers written in the service's one form, and the poll() loop that accepts, reads, answers
// and closes connections within bounds. What a request means is not its business: it hands each
// whole request to a handler (http_api.h).
//
// What a local client can cost the service is bounded: open connections (a named number, and
// never more than the descriptor limit allows), the time to deliver a whole request, the time
// to take the answer and the bytes read after it; the loop is the one thread it runs.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/core/limits.h"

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
    bool send = true;   // false: close the connection without an answer
    bool last = false;  // the loop ends once this answer has been written whole
};

// The answer `{"error": text}` with that status.
Answer error_answer(int status, const std::string& text);

namespace detail {

inline constexpr size_t kMaxHeadBytes = 16384;
inline constexpr size_t kMaxHeaders = 100;

// A character of an HTTP token (method, header name): never NUL.
bool is_token_char(char c);

// Parses a request head (request line and headers, up to and including the blank line).
// Returns nullopt and sets `error` when the head is malformed.
std::optional<Request> parse_head(std::string_view head, std::string& error);

// The exact bytes of an answer: status line, Server, Date, the five fixed headers, body.
std::string render(const Answer& answer, std::string_view date);

std::string http_date(std::chrono::system_clock::time_point when);

// Frames one request out of the bytes a client sends, in whatever pieces they arrive: the head
// up to its blank line (CR LF CR LF, LF LF or LF CR LF), then exactly the body that the handler
// will read, and nothing more.
class RequestFramer {
  public:
    enum class Status {
        NeedMore,  // keep reading
        Complete,  // request() and body() are whole
        Refused,   // the head is malformed or too large: refusal() is the answer
    };
    // `body_wanted` says, for a parsed head, how many body bytes the handler will read (0: the
    // body is not read at all).
    explicit RequestFramer(std::function<size_t(const Request&)> body_wanted);

    Status feed(std::string_view bytes);
    Status status() const { return status_; }
    // True once the client has sent any byte.
    bool started() const { return have_head_ || !head_.empty(); }
    const Request& request() const { return request_; }
    const std::string& body() const { return body_; }
    const Answer& refusal() const { return refusal_; }

  private:
    std::function<size_t(const Request&)> body_wanted_;
    Status status_ = Status::NeedMore;
    std::string head_;
    Request request_;
    bool have_head_ = false;
    size_t wanted_ = 0;
    std::string body_;
    Answer refusal_;
};

}  // namespace detail

// What the loop asks of the service behind it. None of these may wait for anything.
struct ConnectionHandlers {
    // How many body bytes the handler will read for this head.
    std::function<size_t(const Request&)> body_wanted;
    // The answer to a whole request; `body` holds the bytes body_wanted asked for.
    std::function<Answer(const Request&, const std::string& body)> handle;
    // Called at least every `tick_every` (when set) and after every wake-up; true ends the loop.
    std::function<bool()> tick;
    std::optional<std::chrono::milliseconds> tick_every;
};

// One thread runs a poll() loop over the listening socket, a self-pipe and every open
// connection: no connection has a thread of its own.
class ConnectionLoop {
  public:
    explicit ConnectionLoop(ServerLimits limits = {});
    ~ConnectionLoop();
    ConnectionLoop(const ConnectionLoop&) = delete;
    ConnectionLoop& operator=(const ConnectionLoop&) = delete;

    // Binds 127.0.0.1 on a port the system picks and listens; returns the port.
    // Throws std::runtime_error on failure.
    int listen();
    // Serves until stop(), until an answer marked `last` has been written whole, or until the
    // tick says so; the listening socket is closed when it returns, so that nobody waits in the
    // backlog. Throws std::runtime_error when accepting or waiting fails for a reason that
    // retrying cannot mend.
    void serve(const ConnectionHandlers& handlers);
    // Makes serve() return; callable from any thread.
    void stop();

  private:
    struct Connection;
    using Connections = std::vector<std::unique_ptr<Connection>>;
    size_t connection_bound() const;
    bool fit_to_descriptor_limit(Connections& connections) const;
    bool evict_waiting_reader(Connections& connections, std::chrono::steady_clock::time_point now) const;

    ServerLimits limits_;
    int listen_fd_ = -1;
    int peer_check_ = -1;  // what tells whose a connection is (os::open_peer_check)
    int wake_[2] = {-1, -1};  // stop() writes to wake_[1]; the loop polls wake_[0]
    std::atomic<bool> stopping_{false};
};

}  // namespace brisolt
