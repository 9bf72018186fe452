#pragma once
// The local HTTP API: a small HTTP/1.x request reader over POSIX sockets and the request
// handler. Every answer is HTTP/1.0 with a fixed set of headers, no Content-Length, and the
// connection closed after the body; one request per connection.
//
// What a local client can cost the service is bounded: open connections (a named number, and
// never more than the descriptor limit allows), the time to deliver a whole request, the time
// to take the answer and the bytes read after it, and threads (the loop's one and one per job).
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "backend/core/backend.h"
#include "backend/core/job.h"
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

// Validates an action body against the action table; throws std::runtime_error with the 400
// text on failure.
JobRequest parse_action(std::string_view body, const DispatchTable& table = {});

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

// The HTTP service: one thread runs a poll() loop that accepts connections, reads requests,
// answers them and closes them; no connection has a thread of its own. The handlers never wait
// for anything (a small local file, a snapshot of STATE, the busy test-and-set), so answering on
// the loop costs less than handing over to another thread. Actions run on a job thread each,
// never two at once (busy).
class Server {
  public:
    Server(Backend& backend, DispatchTable table, ServerLimits limits = {});
    // Stops the loop if it still runs and waits for the job thread.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1 on a port the system picks and listens; returns the port.
    // Throws std::runtime_error on failure.
    int listen();
    // Serves until stop() or until the answer to "quit" has been written. Throws
    // std::runtime_error when accepting fails for a reason that retrying cannot mend.
    void serve();
    // Makes serve() return; callable from any thread.
    void stop();
    // Starts `request` on a job thread; `busy` must already be set. Returns false when the
    // thread cannot be created: busy is then cleared and STATE says why.
    bool start_job(const JobRequest& request);
    // Waits for the job thread, if one runs.
    void join_job();

    // The handler of one request; `read_body(n)` gives the n body bytes the framer read.
    Answer handle(const Request& request, const std::function<std::string(size_t)>& read_body);
    // How many body bytes handle() will read for this head: the Content-Length of a POST that
    // passes the gate and is no longer than 2048, else 0.
    size_t body_wanted(const Request& request) const;

  private:
    struct Connection;
    void loop();
    Answer get(const Request& request);
    Answer post(const Request& request, const std::function<std::string(size_t)>& read_body);
    bool gate(const Request& request) const;

    Backend& backend_;
    DispatchTable table_;
    ServerLimits limits_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};  // stop() writes to wake_[1]; the loop polls wake_[0]
    std::atomic<bool> stopping_{false};
    bool quit_ = false;  // the loop's own: set while it answers "quit"
    std::mutex job_mutex_;
    std::thread job_thread_;
};

}  // namespace brisolt
