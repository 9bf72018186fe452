#pragma once
// The local HTTP API: the gate, the routes and their exact answers, over the transport of
// http_transport.h. Every answer is HTTP/1.0 with a fixed set of headers, no Content-Length,
// and the connection closed after the body; one request per connection.
#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "backend/core/backend.h"
#include "backend/core/http_transport.h"
#include "backend/core/job.h"
#include "backend/core/limits.h"

namespace brisolt {

namespace detail {

inline constexpr size_t kMaxBody = 2048;

// Reads Content-Length under the API's rules. Returns the length, or throws
// std::runtime_error with the 400 text ("Request too large" above 2048).
size_t body_length(const Request& request);

// Validates an action body against the action table; throws std::runtime_error with the 400
// text on failure.
JobRequest parse_action(std::string_view body, const DispatchTable& table = {});

}  // namespace detail

// The HTTP service: the connection loop answers through handle() on its one thread. The
// handlers never wait for anything (a small local file, a snapshot of STATE, the busy
// test-and-set), so answering on the loop costs less than handing over to another thread.
// Actions run on a job thread each, never two at once (busy).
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
    // Serves until stop(), until the answer to "quit" has been written, or, when a parent is
    // watched, until that parent is gone and no job runs. Throws std::runtime_error when
    // accepting fails for a reason that retrying cannot mend.
    void serve();
    // Makes serve() return; callable from any thread.
    void stop();
    // Ends the service as "quit" would once `parent` is no longer this process's parent: at
    // once when no job runs, else when the job has ended (a job is never cut). Call before
    // serve().
    void watch_parent(pid_t parent);
    // True once serve() ended because the watched parent was gone.
    bool orphaned() const { return orphaned_; }
    // Starts `request` on a job thread; `busy` must already be set. Returns false when the
    // thread cannot be created: busy is then cleared and STATE says why.
    bool start_job(const JobRequest& request);
    // Waits for the job thread, if one runs.
    void join_job();
    // Run on each job's thread: `before` ahead of the job, `after` once it has ended (busy is
    // cleared by then). Call before the first job.
    void around_jobs(std::function<void()> before, std::function<void()> after);

    // The handler of one request; `read_body(n)` gives the n body bytes the framer read.
    Answer handle(const Request& request, const std::function<std::string(size_t)>& read_body);
    // How many body bytes handle() will read for this head: the Content-Length of a POST that
    // passes the gate and is no longer than 2048, else 0.
    size_t body_wanted(const Request& request) const;

  private:
    Answer get(const Request& request);
    Answer post(const Request& request, const std::function<std::string(size_t)>& read_body);
    bool gate(const Request& request) const;
    bool parent_gone();

    Backend& backend_;
    DispatchTable table_;
    ConnectionLoop loop_;
    std::optional<pid_t> parent_;
    bool orphaned_ = false;
    std::mutex job_mutex_;
    std::thread job_thread_;
    std::function<void()> before_job_, after_job_;
};

}  // namespace brisolt
