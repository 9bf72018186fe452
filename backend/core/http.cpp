#include "backend/core/http.h"

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "backend/core/files.h"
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
    if (!given || given->size() != secret.size()) return false;
    return CRYPTO_memcmp(given->data(), secret.data(), secret.size()) == 0;
}

void send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = os::send_no_signal(fd, bytes.data() + sent, bytes.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the client went away; nothing more to do
        sent += static_cast<size_t>(n);
    }
}

}  // namespace

std::optional<std::string> Request::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return value;
    return std::nullopt;
}

namespace detail {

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

size_t body_length(const Request& request) {
    auto value = request.header("content-length");
    if (!value) return 0;
    const std::string& v = *value;
    if (!v.empty() && v[0] == '-') throw std::runtime_error(core_texts::kNegativeLength);
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos)
        throw std::runtime_error(core_texts::kLengthNotNumber);
    size_t digits = v.find_first_not_of('0');
    if (digits == std::string::npos) return 0;
    if (v.size() - digits > 6) throw std::runtime_error(core_texts::kRequestTooLarge);
    size_t n = std::stoul(v.substr(digits));
    if (n > kMaxBody) throw std::runtime_error(core_texts::kRequestTooLarge);
    return n;
}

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
        if (confirm == doc.end() || !confirm->is_boolean() || !confirm->get<bool>())
            throw std::runtime_error(core_texts::kConfirmationRequired);
    }
    auto text = [&](const char* key) {
        auto it = doc.find(key);
        return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    request.serial = text("serial");
    request.expected_id = text("expected_id");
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

}  // namespace detail

Server::Server(Backend& backend, DispatchTable table)
    : backend_(backend), table_(std::move(table)) {}

Server::~Server() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

int Server::listen() {
    listen_fd_ = os::make_socket();
    if (listen_fd_ < 0)
        throw std::runtime_error(std::string("Cannot create the server socket: ") +
                                 std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 128) != 0)
        throw std::runtime_error(std::string("Cannot listen on 127.0.0.1: ") +
                                 std::strerror(errno));
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

void Server::serve() {
    while (!stopping_) {
        int fd = os::accept_connection(listen_fd_);
        if (fd < 0) {
            if (stopping_) break;
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
                errno == ENOBUFS || errno == ENOMEM) {
                if (errno != EINTR && errno != ECONNABORTED) ::usleep(10000);
                continue;
            }
            break;
        }
        std::thread([this, fd] { serve_connection(fd); }).detach();
    }
}

void Server::stop() {
    stopping_ = true;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
}

void Server::serve_connection(int fd) {
    timeval tv{};
    tv.tv_sec = read_timeout.count() / 1000;
    tv.tv_usec = (read_timeout.count() % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    // Read up to the end of the head; whatever follows it is the start of the body.
    std::string buffer;
    size_t head_end = std::string::npos;
    char chunk[4096];
    Answer answer;
    bool have_answer = false;
    while (head_end == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size_t scan_from = buffer.size() >= 3 ? buffer.size() - 3 : 0;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t crlf = buffer.find("\r\n\r\n", scan_from);
        size_t lf = buffer.find("\n\n", scan_from);
        if (crlf != std::string::npos && (lf == std::string::npos || crlf + 2 < lf))
            head_end = crlf + 4;
        else if (lf != std::string::npos)
            head_end = lf + 2;
        if (head_end == std::string::npos && buffer.size() > detail::kMaxHeadBytes) {
            answer = error_answer(431, core_texts::kHeadTooLarge);
            have_answer = true;
            break;
        }
    }
    if (!have_answer && head_end == std::string::npos) {
        ::close(fd);  // the client closed or fell silent before sending a whole head
        return;
    }
    if (!have_answer && head_end > detail::kMaxHeadBytes) {
        answer = error_answer(431, core_texts::kHeadTooLarge);
        have_answer = true;
    }
    if (!have_answer) {
        std::string error;
        auto request = detail::parse_head(std::string_view(buffer).substr(0, head_end), error);
        if (!request) {
            answer = error_answer(400, error);
        } else {
            std::string pending = buffer.substr(head_end);
            auto read_body = [&](size_t want) {
                std::string body = pending.substr(0, want);
                while (body.size() < want) {
                    ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, want - body.size()), 0);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;
                    body.append(chunk, static_cast<size_t>(n));
                }
                return body;
            };
            answer = handle(*request, read_body);
        }
    }
    if (answer.send)
        send_all(fd, detail::render(answer, detail::http_date(std::chrono::system_clock::now())));
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    if (quit_.exchange(false)) std::thread([this] { stop(); }).detach();
}

Answer Server::handle(const Request& request, const std::function<std::string(size_t)>& read_body) {
    if (request.method == "GET") return get(request);
    if (request.method == "POST") return post(request, read_body);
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
        for (size_t at = page.find(placeholder); at != std::string::npos;
             at = page.find(placeholder, at + backend_.TOKEN.size()))
            page.replace(at, placeholder.size(), backend_.TOKEN);
        return Answer{200, std::move(page), "text/html"};
    }
    if (request.target == "/state") return json_answer(200, backend_.snapshot());
    return json_answer(404, Json::object());
}

Answer Server::post(const Request& request, const std::function<std::string(size_t)>& read_body) {
    if (request.header("host") != backend_.endpoint ||
        request.header("origin") != "http://" + backend_.endpoint ||
        !same_secret(request.header("x-brisolt-token"), backend_.TOKEN))
        return json_answer(403, Json::object());

    JobRequest job_request;
    try {
        size_t length = detail::body_length(request);
        job_request = detail::parse_action(read_body(length), table_);
    } catch (const std::exception& e) {
        return error_answer(400, e.what());
    }
    if (!backend_.try_begin()) return error_answer(409, core_texts::kOperationInProgress);
    if (job_request.action == "quit") {
        quit_ = true;  // the server stops once this answer is written
        return json_answer(200, Json{{"closed", true}});
    }
    std::thread([this, job_request] { job(backend_, table_, job_request); }).detach();
    return json_answer(202, Json{{"accepted", true}});
}

}  // namespace brisolt
