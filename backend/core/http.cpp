/*
 * Serves a local page and a small JSON interface from one poll() loop, and runs accepted actions
 * on a separate worker thread. A connection carries one request and moves from reading through
 * writing to draining: the framer collects head and body, handle() picks the answer, and render()
 * turns it into bytes. A POST must pass the gate and the checks against the dispatch table, then
 * take the backend's busy flag, before its job starts. listen() comes before serve(); stop() wakes
 * the loop through a pipe, and the destructor joins the last job.
 */
#include "backend/core/http.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <thread>

#include "backend/core/files.h"
#include "backend/core/os.h"
#include "backend/core/text.h"
#include "backend/core/texts.h"

namespace brisolt {

namespace {

// Scripts and styles must stand inline in the page, since their lists do not name 'self'; resource
// kinds not listed fall back to the page's own origin.
const char kCsp[] =
    "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'";

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 202:
            return "Accepted";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 409:
            return "Conflict";
        case 413:
            return "Request Entity Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 501:
            return "Not Implemented";
        default:
            return "Error";
    }
}

Answer json_answer(int status, const Json& body) {
    return Answer{status, to_json(body)};
}
Answer error_answer(int status, const std::string& text) {
    return json_answer(status, Json{{"error", text}});
}

bool is_token_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c);
}

// Exact comparison that takes the same time wherever the texts differ.
bool same_secret(const std::optional<std::string>& given, const std::string& secret) {
    // The sizes are compared first because CRYPTO_memcmp reads secret.size() bytes from both
    // buffers and would run past the end of a shorter value.
    if (!given || given->size() != secret.size()) return false;
    return CRYPTO_memcmp(given->data(), secret.data(), secret.size()) == 0;
}

}  // namespace

// parse_head() stores names in lower case, so lower_name must be lower case too. When a header is
// repeated, the first one counts.
std::optional<std::string> Request::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return value;
    return std::nullopt;
}

namespace detail {

// Expects the head up to and including its blank line. When a check fails it returns nullopt and
// puts the reason in error, which the framer sends as a 400.
std::optional<Request> parse_head(std::string_view head, std::string& error) {
    Request request;
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < head.size()) {
        size_t nl = head.find('\n', pos);
        if (nl == std::string_view::npos) {
            error = core_texts::kUnterminatedHead;
            return std::nullopt;
        }
        std::string_view line = head.substr(pos, nl - pos);
        // Lines may end in CRLF or in a bare LF, as in the framer's search for the blank line.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = nl + 1;
        if (line.empty()) break;
        lines.push_back(line);
    }
    if (lines.empty()) {
        error = core_texts::kEmptyRequest;
        return std::nullopt;
    }
    std::string_view first = lines[0];
    // The line must hold exactly two spaces. "GET /state HTTP/1.1" has them at 3 and 10, so the
    // target is substr(4, 6), "/state". Without a first space sp2 is npos as well, so one test
    // covers both cases.
    size_t sp1 = first.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || first.find(' ', sp2 + 1) != std::string_view::npos) {
        error = core_texts::kMalformedRequestLine;
        return std::nullopt;
    }
    request.method = std::string(first.substr(0, sp1));
    request.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view version = first.substr(sp2 + 1);
    if (request.method.empty() || request.target.empty() ||
        !(version == "HTTP/1.0" || version == "HTTP/1.1")) {
        error = core_texts::kMalformedRequestLine;
        return std::nullopt;
    }
    for (char c : request.method)
        if (!is_token_char(c)) {
            error = core_texts::kMalformedRequestLine;
            return std::nullopt;
        }
    if (lines.size() - 1 > kMaxHeaders) {
        error = core_texts::kTooManyHeaders;
        return std::nullopt;
    }
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) {
            error = core_texts::kMalformedHeader;
            return std::nullopt;
        }
        std::string_view name = line.substr(0, colon);
        // A space is no token character, so "Host : x" is refused, and so is a folded line that
        // begins with a space.
        for (char c : name)
            if (!is_token_char(c)) {
                error = core_texts::kMalformedHeader;
                return std::nullopt;
            }
        request.headers.emplace_back(ascii_lower(name),
                                     std::string(trim(line.substr(colon + 1), " \t")));
    }
    return request;
}

size_t body_length(const Request& request) {
    auto value = request.header("content-length");
    if (!value) return 0;
    const std::string& v = *value;
    if (!v.empty() && v[0] == '-') throw std::runtime_error(core_texts::kNegativeLength);
    if (!all_digits(v)) throw std::runtime_error(core_texts::kLengthNotNumber);
    size_t digits = v.find_first_not_of('0');
    if (digits == std::string::npos) return 0;
    // Leading zeros are not counted: "00000012" has two digits left and gives 12. With at most six
    // digits stoul cannot overflow, and kMaxBody then sets the real limit.
    if (v.size() - digits > 6) throw std::runtime_error(core_texts::kRequestTooLarge);
    size_t n = std::stoul(v.substr(digits));
    if (n > kMaxBody) throw std::runtime_error(core_texts::kRequestTooLarge);
    return n;
}

// The checks run in the order object, known action, confirmation, and the first that fails throws;
// post() sends its text back as a 400. "quit" passes as well, since find() also returns entries
// that run no job.
JobRequest parse_action(std::string_view body, const DispatchTable& table) {
    Json doc = parse_json(body);
    if (!doc.is_object()) throw std::runtime_error(core_texts::kNotObject);
    JobRequest request;
    auto action = doc.find("action");
    const Action* known = nullptr;
    if (action != doc.end() && action->is_string()) {
        request.action = action->get<std::string>();
        known = table.find(request.action);
    }
    if (!known) throw std::runtime_error(core_texts::kUnknownAction);
    if (known->needs_confirm) {
        auto confirm = doc.find("confirm");
        // Only a JSON true counts: the string "true" or the number 1 is refused, and the type test
        // keeps get<bool>() from throwing on them.
        if (confirm == doc.end() || !confirm->is_boolean() || !confirm->get<bool>())
            throw std::runtime_error(core_texts::kConfirmationRequired);
    }
    // A missing or non-string field becomes an empty string instead of an error, so code that uses
    // serial or expected_id must expect empty values.
    auto text = [&](const char* key) {
        auto it = doc.find(key);
        return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    request.serial = text("serial");
    request.expected_id = text("expected_id");
    return request;
}

// The fixed tables keep the names English whatever the process locale is. tm_year counts from
// 1900, so the epoch gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_date(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

// No Content-Length is sent: the body ends where the server shuts its sending side, which the loop
// does once the last byte is written.
std::string render(const Answer& answer, std::string_view date) {
    std::string out =
        "HTTP/1.0 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
    out += "Server: BrisoltBackend\r\n";
    out += "Date: " + std::string(date) + "\r\n";
    out += "Content-Type: " + answer.type + "; charset=utf-8\r\n";
    out += "Cache-Control: no-store\r\n";
    out += "X-Content-Type-Options: nosniff\r\n";
    out += "X-Frame-Options: DENY\r\n";
    out += std::string("Content-Security-Policy: ") + kCsp + "\r\n";
    out += "\r\n";
    out += answer.body;
    return out;
}

RequestFramer::RequestFramer(std::function<size_t(const Request&)> body_wanted)
    : body_wanted_(std::move(body_wanted)) {}

// Until the head is whole, pieces gather in head_; after that they go to body_. Complete and
// Refused are final: later calls return them and ignore the bytes.
RequestFramer::Status RequestFramer::feed(std::string_view bytes) {
    if (status_ != Status::NeedMore) return status_;
    if (!have_head_) {
        // Look for the blank line only where it can newly end: from three bytes before the
        // piece that just came in.
        const size_t scan_from = head_.size() >= 3 ? head_.size() - 3 : 0;
        head_.append(bytes);
        size_t end = std::string::npos;
        // If head_ ends in "\r\n\r" and "\n" arrives, the scan starts at the first of those three
        // bytes, meets the line feed at i with "\r\n" behind it, and sets end to i + 3, just past
        // the blank line.
        for (size_t i = scan_from; i < head_.size(); ++i) {
            if (head_[i] != '\n') continue;
            if (i + 1 < head_.size() && head_[i + 1] == '\n') {
                end = i + 2;
            } else if (i + 2 < head_.size() && head_[i + 1] == '\r' && head_[i + 2] == '\n') {
                end = i + 3;
            }
            if (end != std::string::npos) break;
        }
        if (end == std::string::npos) {
            if (head_.size() > kMaxHeadBytes) {
                refusal_ = error_answer(431, core_texts::kHeadTooLarge);
                return status_ = Status::Refused;
            }
            return status_;
        }
        // The blank line may come in the same piece that crosses the limit, so the head's own
        // length is tested here, without the body bytes that came along.
        if (end > kMaxHeadBytes) {
            refusal_ = error_answer(431, core_texts::kHeadTooLarge);
            return status_ = Status::Refused;
        }
        std::string error;
        auto request = parse_head(std::string_view(head_).substr(0, end), error);
        if (!request) {
            refusal_ = error_answer(400, error);
            return status_ = Status::Refused;
        }
        request_ = std::move(*request);
        have_head_ = true;
        // This is asked once, as soon as the head is known. For a request that the gate turns away
        // it gives 0, so the request is complete at once and no body is collected.
        wanted_ = body_wanted_(request_);
        // From here bytes points into head_, so the body must be copied out before head_ is cut
        // back. Whatever lies beyond wanted_ is dropped.
        bytes = std::string_view(head_).substr(end);
        body_.assign(bytes.substr(0, wanted_));
        head_.resize(end);
    } else {
        // The subtraction cannot wrap: body_ is cut to wanted_ on each append, and is shorter than
        // that while the status is NeedMore.
        body_.append(bytes.substr(0, wanted_ - body_.size()));
    }
    if (body_.size() == wanted_) status_ = Status::Complete;
    return status_;
}

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors this process may open now: connections are bounded below it.
size_t descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    return static_cast<size_t>(limit.rlim_cur);
}

// These errors belong to one incoming connection or to a passing shortage and end only the current
// round of accepting; others, apart from "would block", end the loop with an exception.
bool transient_accept_error(int err) {
    return err == EINTR || err == ECONNABORTED || err == EMFILE || err == ENFILE ||
           err == ENOBUFS || err == ENOMEM || err == EPROTO || err == EPERM;
}

}  // namespace

// Owns its descriptor: destroying the object closes the socket, so removing it from the loop's
// vector is how a connection ends. The framer's callback holds a reference to the server, which
// must outlive it.
struct Server::Connection {
    enum class Stage { Reading, Writing, Draining };
    int fd;
    Stage stage = Stage::Reading;
    Clock::time_point accepted;
    Clock::time_point deadline;  // of the current stage
    detail::RequestFramer framer;
    std::string out;
    size_t sent = 0;
    size_t drained = 0;
    bool quit = false;       // this connection carries the answer to "quit"
    bool close_now = false;  // the handler gives no answer

    Connection(int f, Clock::time_point now, Server& server, std::chrono::milliseconds limit)
        : fd(f),
          accepted(now),
          deadline(now + limit),
          framer([&server](const Request& r) { return server.body_wanted(r); }) {}
    ~Connection() { ::close(fd); }
};

Server::Server(Backend& backend, DispatchTable table, ServerLimits limits)
    : backend_(backend), table_(std::move(table)), limits_(limits) {
    os::make_pipe(wake_);
    // The reading end must not block either, since the loop reads it until nothing is left.
    for (int fd : wake_) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The job is joined before the members go, because its thread uses table_ and this object. The
// wait lasts as long as the job does. stop() does not wait for serve(), which must have returned
// before destruction.
Server::~Server() {
    stop();
    join_job();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (int fd : wake_) ::close(fd);
}

// Port 0 lets the system choose a free port, and getsockname() then tells which one it was. The
// result is in host byte order. The loopback address keeps the service unreachable from other
// machines.
int Server::listen() {
    listen_fd_ = os::make_socket();
    if (listen_fd_ < 0)
        throw std::runtime_error(std::string(core_texts::kNoServerSocket) + std::strerror(errno));
    ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 512) != 0)
        throw std::runtime_error(std::string(core_texts::kCannotListen) + std::strerror(errno));
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

void Server::stop() {
    // The flag is set before the byte is written, so that a loop woken by the byte finds it set.
    stopping_ = true;
    const char byte = 0;
    // The pipe is non-blocking: when it is full, the loop is already being woken.
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
}

// Call this only after try_begin() returned true: the busy flag is what keeps two jobs from
// overlapping, and what makes the join below short.
bool Server::start_job(const JobRequest& request) {
    std::lock_guard<std::mutex> lock(job_mutex_);
    // The previous job has cleared busy, its last step: its thread is ending or has ended.
    if (job_thread_.joinable()) job_thread_.join();
    try {
        // The lambda copies the request, because the caller's object is gone once post() returns
        // while the thread may still be running.
        job_thread_ = std::thread([this, request] { job(backend_, table_, request); });
        return true;
    } catch (const std::system_error& e) {
        // No job will run to clear busy, so it is cleared here, in one update with the error;
        // otherwise later valid requests would be answered with 409.
        backend_.update({{"phase", "error"},
                         {"progress", 0},
                         {"message", std::string(core_texts::kNoWorker) + e.what()},
                         {"diagnostic", ""},
                         {"busy", false}});
        return false;
    }
}

void Server::join_job() {
    std::lock_guard<std::mutex> lock(job_mutex_);
    if (job_thread_.joinable()) job_thread_.join();
}

void Server::serve() {
    // Whichever way the loop ends, nobody is left waiting in the backlog for an answer.
    struct StopListening {
        // Being a reference, this sets listen_fd_ itself to -1, so the destructor does not close
        // the same descriptor number again.
        int& fd;
        ~StopListening() {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    } stop_listening{listen_fd_};
    loop();
}

// Each turn polls, serves the connections it holds, then accepts new ones. fds[0] is the wake
// pipe, fds[1] the listening socket and fds[k + 2] belongs to connections[k], so the vector must
// not change between filling fds and reading the events.
void Server::loop() {
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<pollfd> fds;
    Clock::time_point accept_paused_until{};
    char buf[65536];

    // The answer is ready: write what the socket takes now, the rest when it can take more.
    auto answer = [&](Connection& c, const Answer& a) {
        if (!a.send) {
            c.close_now = true;  // closed without an answer
            return;
        }
        c.out = detail::render(a, detail::http_date(std::chrono::system_clock::now()));
        c.stage = Connection::Stage::Writing;
        c.deadline = Clock::now() + limits_.write_deadline;
    };
    auto handle_complete = [&](Connection& c) {
        const auto& body = c.framer.body();
        answer(c, handle(c.framer.request(),
                         [&](size_t n) { return body.substr(0, std::min(n, body.size())); }));
        // A valid quit request has just set quit_ inside handle(). Moving the flag to the
        // connection lets the loop run on until that connection is closed.
        if (quit_) {
            c.quit = true;
            quit_ = false;
        }
    };
    // Evicts the connection that has waited longest for its request; false when none waits.
    auto evict_oldest_reader = [&] {
        // Only connections still reading are candidates, so an answer under way is not cut off.
        auto oldest = connections.end();
        for (auto it = connections.begin(); it != connections.end(); ++it)
            if ((*it)->stage == Connection::Stage::Reading &&
                (oldest == connections.end() || (*it)->accepted < (*oldest)->accepted))
                oldest = it;
        if (oldest == connections.end()) return false;
        connections.erase(oldest);
        return true;
    };
    bool quit_done = false;

    while (!stopping_ && !quit_done) {
        const auto now = Clock::now();
        fds.clear();
        fds.push_back({wake_[0], POLLIN, 0});
        const bool accepting = now >= accept_paused_until;
        // poll() ignores a negative descriptor, so during a pause index 1 keeps its place while
        // the waiting backlog does not wake the loop.
        fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
        auto next = now + std::chrono::seconds(60);
        if (!accepting) next = std::min(next, accept_paused_until);
        for (auto& c : connections) {
            fds.push_back(
                {c->fd,
                 static_cast<short>(c->stage == Connection::Stage::Writing ? POLLOUT : POLLIN), 0});
            next = std::min(next, c->deadline);
        }
        // Rounding up matters: with 0.4 ms left, a truncated timeout of 0 would make the loop spin
        // until the deadline. A deadline already past gives a negative count, which max() turns
        // into 0.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
        int ready =
            ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait.count())));
        // After EINTR the events still hold the zeros they were filled with, so the turn reads
        // nothing but still checks the deadlines.
        if (ready < 0 && errno != EINTR)
            throw std::runtime_error(std::string(core_texts::kCannotPoll) + std::strerror(errno));
        if (fds[0].revents & POLLIN)
            while (::read(wake_[0], buf, sizeof buf) > 0) {
            }
        if (stopping_) break;

        // Connections first, so that room made by closing them is there for new ones.
        std::vector<std::unique_ptr<Connection>> kept;
        kept.reserve(connections.size());
        for (size_t k = 0; k < connections.size(); ++k) {
            auto& c = *connections[k];
            const short events = fds[k + 2].revents;
            bool close = false;
            if (c.stage == Connection::Stage::Reading && events) {
                while (true) {
                    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
                    if (n > 0) {
                        auto status = c.framer.feed(std::string_view(buf, static_cast<size_t>(n)));
                        if (status == detail::RequestFramer::Status::Complete) {
                            handle_complete(c);
                            break;
                        }
                        if (status == detail::RequestFramer::Status::Refused) {
                            answer(c, c.framer.refusal());
                            break;
                        }
                        continue;
                    }
                    if (n < 0 && errno == EINTR) continue;
                    // The client closed before a whole request (a request without body that
                    // ends here is whole only once framed); or the socket failed.
                    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) close = true;
                    break;
                }
            }
            // This is no else branch: an answer prepared just above is written in the same turn,
            // although poll() watched the socket for reading.
            if (!close && c.stage == Connection::Stage::Writing) {
                while (c.sent < c.out.size()) {
                    ssize_t n =
                        os::send_no_signal(c.fd, c.out.data() + c.sent, c.out.size() - c.sent);
                    if (n > 0) {
                        c.sent += static_cast<size_t>(n);
                        continue;
                    }
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                    close = true;  // the client went away
                    break;
                }
                // Closing a socket with unread input can make the system send a reset, which may
                // cost the client the answer. So only the sending side is shut here, and input is
                // read and thrown away until the client closes or a drain limit is reached.
                if (!close && c.sent == c.out.size()) {
                    ::shutdown(c.fd, SHUT_WR);
                    c.out.clear();
                    c.out.shrink_to_fit();
                    c.stage = Connection::Stage::Draining;
                    c.deadline = Clock::now() + limits_.drain_time;
                }
            }
            if (!close && c.stage == Connection::Stage::Draining &&
                events & (POLLIN | POLLHUP | POLLERR)) {
                while (true) {
                    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
                    if (n > 0) {
                        c.drained += static_cast<size_t>(n);
                        // The count runs across turns, so together with drain_time it bounds the
                        // whole draining stage, not one pass.
                        if (c.drained >= limits_.drain_bytes) {
                            close = true;
                            break;
                        }
                        continue;
                    }
                    if (n < 0 && errno == EINTR) continue;
                    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) close = true;
                    break;
                }
            }
            // A deadline is set when a stage begins and is not moved by progress, so a client that
            // sends one byte now and then still ends at the request deadline.
            if (c.close_now || Clock::now() >= c.deadline) close = true;
            // Any reason for closing will do, so a client that leaves early or stops reading
            // cannot keep the loop from ending after a quit.
            if (close && c.quit) quit_done = true;
            if (!close) kept.push_back(std::move(connections[k]));
        }
        // The assignment destroys the connections that were not kept, which closes their sockets
        // before new ones are accepted.
        connections = std::move(kept);
        if (quit_done) break;

        if (!accepting || !(fds[1].revents & POLLIN)) continue;
        while (true) {
            // For example, a descriptor limit of 256 with 56 in reserve allows 200 connections, or
            // max_connections if that is smaller. A limit not above the reserve still gives 1,
            // since a bound of 0 would let nobody in. The limit is read again for each accept.
            const size_t bound =
                std::max<size_t>(1, std::min(limits_.max_connections,
                                             descriptor_limit() > limits_.reserve_descriptors
                                                 ? descriptor_limit() - limits_.reserve_descriptors
                                                 : 1));
            if (connections.size() >= bound && !evict_oldest_reader()) {
                // Every connection is being answered: they end within the drain time.
                accept_paused_until = Clock::now() + std::chrono::milliseconds(10);
                break;
            }
            int fd = os::accept_connection(listen_fd_);
            if (fd < 0) {
                const int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK) break;
                if (err == EMFILE || err == ENFILE) {
                    // Out of descriptors: make room by the longest waiter, else pause a little.
                    if (!evict_oldest_reader())
                        accept_paused_until = Clock::now() + std::chrono::milliseconds(10);
                    break;
                }
                if (transient_accept_error(err)) {
                    // A shortage of memory would fail again at once, as the listening socket stays
                    // readable, so accepting rests for 10 ms. The other errors here need no rest.
                    if (err == ENOBUFS || err == ENOMEM)
                        accept_paused_until = Clock::now() + std::chrono::milliseconds(10);
                    break;
                }
                throw std::runtime_error(std::string(core_texts::kCannotAccept) +
                                         std::strerror(err));
            }
            connections.push_back(
                std::make_unique<Connection>(fd, Clock::now(), *this, limits_.request_deadline));
        }
    }
}

Answer Server::handle(const Request& request, const std::function<std::string(size_t)>& read_body) {
    if (request.method == "GET") return get(request);
    if (request.method == "POST") return post(request, read_body);
    // Any other method, HEAD included, ends here without a look at its Host header.
    return error_answer(501, core_texts::kUnsupportedMethod + request.method);
}

Answer Server::get(const Request& request) {
    if (request.header("host") != backend_.endpoint) return json_answer(403, Json::object());
    if (request.target == "/") {
        std::string page;
        try {
            page = read_file(backend_.ROOT / "index.html");
        } catch (const std::exception&) {
            return Answer{0, "", "", false};
        }
        if (!valid_utf8(page)) return Answer{0, "", "", false};
        const std::string placeholder = "__TOKEN__";
        // The search goes on behind the token just inserted, so the inserted text is not searched
        // again.
        for (size_t at = page.find(placeholder); at != std::string::npos;
             at = page.find(placeholder, at + backend_.TOKEN.size()))
            page.replace(at, placeholder.size(), backend_.TOKEN);
        return Answer{200, std::move(page), "text/html"};
    }
    if (request.target == "/state") return json_answer(200, backend_.snapshot());
    return json_answer(404, Json::object());
}

// Host shows that the request was addressed to this service, Origin that the browser sent it from
// this service's page, and the token that the sender knows the secret written into that page. A
// missing header fails its test.
bool Server::gate(const Request& request) const {
    return request.header("host") == backend_.endpoint &&
           request.header("origin") == "http://" + backend_.endpoint &&
           same_secret(request.header("x-brisolt-token"), backend_.TOKEN);
}

size_t Server::body_wanted(const Request& request) const {
    if (request.method != "POST" || !gate(request)) return 0;
    try {
        return detail::body_length(request);
    } catch (const std::exception&) {
        // The error is not lost: post() calls body_length() again, and there it becomes the 400
        // answer.
        return 0;
    }
}

Answer Server::post(const Request& request, const std::function<std::string(size_t)>& read_body) {
    if (!gate(request)) return json_answer(403, Json::object());

    JobRequest job_request;
    try {
        size_t length = detail::body_length(request);
        job_request = detail::parse_action(read_body(length), table_);
    } catch (const std::exception& e) {
        return error_answer(400, e.what());
    }
    // busy is taken only once the request has proved valid, so a bad one cannot leave it set. From
    // here the job clears it, or start_job() when no thread can be made. A quit leaves it set,
    // which refuses new jobs while the loop is ending.
    if (!backend_.try_begin()) return error_answer(409, core_texts::kOperationInProgress);
    if (job_request.action == "quit") {
        quit_ = true;  // the loop ends once this answer is written
        return json_answer(200, Json{{"closed", true}});
    }
    // The job starts before the 202 is written. A job thread that cannot be created leaves
    // STATE saying why, busy cleared, and the request closed without an answer.
    if (!start_job(job_request)) return Answer{0, "", "", false};
    return json_answer(202, Json{{"accepted", true}});
}

}  // namespace brisolt
