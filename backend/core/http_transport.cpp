// The service's HTTP transport: framing, the answer's form, and the poll() loop with its bounds.
#include "backend/core/http_transport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "backend/core/json.h"
#include "backend/core/os.h"
#include "backend/core/text.h"
#include "backend/core/texts.h"

namespace brisolt {

namespace {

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

}  // namespace

std::optional<std::string> Request::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return value;
    return std::nullopt;
}

Answer error_answer(int status, const std::string& text) {
    return Answer{status, to_json(Json{{"error", text}})};
}

namespace detail {

bool is_token_char(char c) {
    // strchr would also find the set's own terminator: NUL is never part of a token.
    return c != '\0' &&
           (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c));
}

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

RequestFramer::Status RequestFramer::feed(std::string_view bytes) {
    if (status_ != Status::NeedMore) return status_;
    if (!have_head_) {
        // Look for the blank line only where it can newly end: from three bytes before the
        // piece that just came in.
        const size_t scan_from = head_.size() >= 3 ? head_.size() - 3 : 0;
        head_.append(bytes);
        size_t end = std::string::npos;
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
        wanted_ = body_wanted_(request_);
        bytes = std::string_view(head_).substr(end);
        body_.assign(bytes.substr(0, wanted_));
        head_.resize(end);
    } else {
        body_.append(bytes.substr(0, wanted_ - body_.size()));
    }
    if (body_.size() == wanted_) status_ = Status::Complete;
    return status_;
}

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors this process may open now. Read each time: a limit lowered while the service
// runs (prlimit) counts at once.
size_t descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    return static_cast<size_t>(limit.rlim_cur);
}

bool transient_accept_error(int err) {
    return err == EINTR || err == ECONNABORTED || err == EMFILE || err == ENFILE ||
           err == ENOBUFS || err == ENOMEM || err == EPROTO || err == EPERM;
}

// At most this many connections are accepted before the loop polls again, so that those just
// accepted are read before anything can make room by closing them.
constexpr int kAcceptBatch = 64;
// Connections the system may hold for the loop before it accepts them (capped by the system's
// own maximum, net.core.somaxconn or kern.ipc.somaxconn): a burst of connections waits there
// rather than being refused and retried by the client a second later.
constexpr int kBacklog = 4096;
// A pause in accepting, when there is no room and nothing may be closed to make some.
constexpr auto kAcceptPause = std::chrono::milliseconds(10);

}  // namespace

struct ConnectionLoop::Connection {
    enum class Stage { Reading, Writing, Draining };
    int fd;
    Stage stage = Stage::Reading;
    Clock::time_point accepted;
    Clock::time_point deadline;  // of the current stage
    bool polled = false;         // has been through a poll() round since it was accepted
    detail::RequestFramer framer;
    std::string out;
    size_t sent = 0;
    size_t drained = 0;
    bool last = false;       // carries the answer after which the loop ends
    bool close_now = false;  // the handler gives no answer

    Connection(int f, Clock::time_point now, const ConnectionHandlers& handlers,
               std::chrono::milliseconds limit)
        : fd(f), accepted(now), deadline(now + limit), framer(handlers.body_wanted) {}
    ~Connection() { ::close(fd); }
};

ConnectionLoop::ConnectionLoop(ServerLimits limits) : limits_(limits) {
    os::make_pipe(wake_);
    for (int fd : wake_) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

ConnectionLoop::~ConnectionLoop() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (peer_check_ > 0) ::close(peer_check_);
    for (int fd : wake_) ::close(fd);
}

int ConnectionLoop::listen() {
    peer_check_ = os::open_peer_check();
    if (peer_check_ < 0)
        throw std::runtime_error(std::string(core_texts::kNoPeerCheck) + std::strerror(errno));
    listen_fd_ = os::make_socket();
    if (listen_fd_ < 0)
        throw std::runtime_error(std::string(core_texts::kNoServerSocket) + std::strerror(errno));
    ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, kBacklog) != 0)
        throw std::runtime_error(std::string(core_texts::kCannotListen) + std::strerror(errno));
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

void ConnectionLoop::stop() {
    stopping_ = true;
    const char byte = 0;
    // The pipe is non-blocking: when it is full, the loop is already being woken.
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
}

size_t ConnectionLoop::connection_bound() const {
    const size_t limit = descriptor_limit();
    const size_t room =
        limit > limits_.reserve_descriptors ? limit - limits_.reserve_descriptors : 1;
    return std::max<size_t>(1, std::min(limits_.max_connections, room));
}

// poll() refuses a set larger than the descriptor limit (EINVAL): when the limit was lowered
// below the connections already open, the set is fitted to it, closing first the connections
// that wait for their request, then those being drained, then those being answered, oldest
// first, and the one that carries the loop's last answer after all others. True when that one
// had to be closed too: its request was answered, and the loop ends as it would have.
bool ConnectionLoop::fit_to_descriptor_limit(Connections& connections) const {
    const size_t limit = descriptor_limit();
    // The wake-up pipe and the listening socket are in every set.
    const size_t pollable = limit > 2 ? limit - 2 : 0;
    const size_t bound = std::min(connection_bound(), pollable);
    if (connections.size() <= bound) return false;
    auto rank = [](const Connection& c) {
        if (c.last) return 3;
        switch (c.stage) {
            case Connection::Stage::Reading:
                return 0;
            case Connection::Stage::Draining:
                return 1;
            default:
                return 2;
        }
    };
    std::stable_sort(connections.begin(), connections.end(), [&](const auto& a, const auto& b) {
        return rank(*a) != rank(*b) ? rank(*a) < rank(*b) : a->accepted < b->accepted;
    });
    const auto closed = connections.begin() + static_cast<long>(connections.size() - bound);
    const bool last_closed =
        std::any_of(connections.begin(), closed, [](const auto& c) { return c->last; });
    connections.erase(connections.begin(), closed);
    return last_closed;
}

// Makes room for a new connection by closing one that waits for its request, among those that
// have been through a poll() round (a connection just accepted may have its whole request
// waiting in the socket): first the oldest that has sent nothing at all and still has nothing
// to read, then the oldest of those older than the grace period. Silent connections opened as
// fast as the system allows thus make room for each other at once, while a client in the middle
// of its request keeps the grace. False when no connection may be closed.
bool ConnectionLoop::evict_waiting_reader(Connections& connections, Clock::time_point now) const {
    auto silent = connections.end();
    auto oldest = connections.end();
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        const Connection& c = **it;
        if (c.stage != Connection::Stage::Reading || !c.polled) continue;
        if (!c.framer.started() &&
            (silent == connections.end() || c.accepted < (*silent)->accepted))
            silent = it;
        if (now - c.accepted >= limits_.eviction_grace &&
            (oldest == connections.end() || c.accepted < (*oldest)->accepted))
            oldest = it;
    }
    // The poll() round saw nothing to read; a byte that came since keeps the connection open
    // (it is read in the next round). One its client closed, or that failed, goes all the same.
    if (silent != connections.end()) {
        char byte;
        if (::recv((*silent)->fd, &byte, 1, MSG_PEEK) <= 0) {
            connections.erase(silent);
            return true;
        }
    }
    if (oldest == connections.end()) return false;
    connections.erase(oldest);
    return true;
}

void ConnectionLoop::serve(const ConnectionHandlers& handlers) {
    // Whichever way the loop ends, nobody is left waiting in the backlog for an answer.
    struct StopListening {
        int& fd;
        ~StopListening() {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    } stop_listening{listen_fd_};

    Connections connections;
    std::vector<pollfd> fds;
    Clock::time_point accept_paused_until{};
    char buf[65536];

    // The answer is ready: it is written when the socket can take it.
    auto answer = [&](Connection& c, const Answer& a) {
        if (!a.send) {
            c.close_now = true;  // closed without an answer
            return;
        }
        c.out = detail::render(a, detail::http_date(std::chrono::system_clock::now()));
        c.last = a.last;
        c.stage = Connection::Stage::Writing;
        c.deadline = Clock::now() + limits_.write_deadline;
    };
    // Reads what the client has sent; false when the connection is to be closed.
    auto read_request = [&](Connection& c) {
        while (true) {
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                auto status = c.framer.feed(std::string_view(buf, static_cast<size_t>(n)));
                if (status == detail::RequestFramer::Status::Complete) {
                    answer(c, handlers.handle(c.framer.request(), c.framer.body()));
                    return true;
                }
                if (status == detail::RequestFramer::Status::Refused) {
                    answer(c, c.framer.refusal());
                    return true;
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // The client closed before a whole request (a request without body that ends here
            // is whole only once framed); or the socket failed.
            return !(n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK));
        }
    };
    auto write_answer = [&](Connection& c) {
        while (c.sent < c.out.size()) {
            ssize_t n = os::send_no_signal(c.fd, c.out.data() + c.sent, c.out.size() - c.sent);
            if (n > 0) {
                c.sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            return false;  // the client went away
        }
        ::shutdown(c.fd, SHUT_WR);
        c.out.clear();
        c.out.shrink_to_fit();
        c.stage = Connection::Stage::Draining;
        c.deadline = Clock::now() + limits_.drain_time;
        return true;
    };
    auto drain = [&](Connection& c) {
        while (true) {
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                c.drained += static_cast<size_t>(n);
                if (c.drained >= limits_.drain_bytes) return false;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return !(n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK));
        }
    };

    while (!stopping_) {
        auto now = Clock::now();
        if (fit_to_descriptor_limit(connections)) break;
        fds.clear();
        fds.push_back({wake_[0], POLLIN, 0});
        const bool accepting = now >= accept_paused_until;
        fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
        auto next = now + std::chrono::seconds(60);
        if (handlers.tick_every) next = std::min(next, now + *handlers.tick_every);
        if (!accepting) next = std::min(next, accept_paused_until);
        for (auto& c : connections) {
            fds.push_back(
                {c->fd,
                 static_cast<short>(c->stage == Connection::Stage::Writing ? POLLOUT : POLLIN), 0});
            next = std::min(next, c->deadline);
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
        int ready =
            ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait.count())));
        if (ready < 0) {
            // EINVAL: the descriptor limit fell below the set after it was fitted; the next
            // round fits it again. With nothing left to shed, nothing can mend it.
            if (errno == EINTR || (errno == EINVAL && !connections.empty())) continue;
            throw std::runtime_error(std::string(core_texts::kCannotPoll) + std::strerror(errno));
        }
        if (fds[0].revents & POLLIN)
            while (::read(wake_[0], buf, sizeof buf) > 0) {
            }
        if (stopping_) break;
        if (handlers.tick && handlers.tick()) break;

        // Connections first, so that room made by closing them is there for new ones.
        bool ending = false;
        Connections kept;
        kept.reserve(connections.size());
        for (size_t k = 0; k < connections.size(); ++k) {
            auto& c = *connections[k];
            const short events = fds[k + 2].revents;
            bool open = true;
            if (c.stage == Connection::Stage::Reading && events) open = read_request(c);
            if (open && c.stage == Connection::Stage::Writing) open = write_answer(c);
            if (open && c.stage == Connection::Stage::Draining &&
                events & (POLLIN | POLLHUP | POLLERR))
                open = drain(c);
            c.polled = true;
            if (c.close_now || Clock::now() >= c.deadline) open = false;
            if (!open && c.last) ending = true;
            if (open) kept.push_back(std::move(connections[k]));
        }
        connections = std::move(kept);
        if (ending) break;

        if (!accepting || !(fds[1].revents & POLLIN)) continue;
        for (int batch = 0; batch < kAcceptBatch; ++batch) {
            now = Clock::now();
            if (connections.size() >= connection_bound() &&
                !evict_waiting_reader(connections, now)) {
                // Every connection is being answered, or is too new to be closed unread.
                accept_paused_until = now + kAcceptPause;
                break;
            }
            int fd = os::accept_connection(listen_fd_);
            if (fd < 0) {
                const int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK) break;
                if (err == EMFILE || err == ENFILE) {
                    // Out of descriptors: make room by the longest waiter, else pause a little.
                    if (!evict_waiting_reader(connections, now))
                        accept_paused_until = now + kAcceptPause;
                    break;
                }
                if (transient_accept_error(err)) {
                    if (err == ENOBUFS || err == ENOMEM) accept_paused_until = now + kAcceptPause;
                    break;
                }
                throw std::runtime_error(std::string(core_texts::kCannotAccept) +
                                         std::strerror(err));
            }
            // Only this user's programs may talk to the service: another local user could read
            // the token in the page and act in the operator's place.
            if (os::peer_owner(peer_check_, fd) == os::PeerOwner::Other) {
                ::close(fd);
                continue;
            }
            auto c = std::make_unique<Connection>(fd, now, handlers, limits_.request_deadline);
            // What the client sent along with its connection is read at once: a whole request
            // is answered before anything could close it to make room.
            bool open = read_request(*c) && !c->close_now;
            if (open && c->stage == Connection::Stage::Writing) open = write_answer(*c);
            if (!open && c->last) ending = true;
            if (open) connections.push_back(std::move(c));
        }
        if (ending) break;
    }
}
}  // namespace brisolt
