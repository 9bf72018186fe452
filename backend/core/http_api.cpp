// The local HTTP API: the gate, the routes and their answers.
#include "backend/core/http_api.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "backend/core/files.h"
#include "backend/core/text.h"
#include "backend/core/texts.h"

namespace brisolt {

namespace {

Answer json_answer(int status, const Json& body) {
    return Answer{status, to_json(body)};
}

// Exact comparison that takes the same time wherever the texts differ.
bool same_secret(const std::optional<std::string>& given, const std::string& secret) {
    if (!given || given->size() != secret.size()) return false;
    return CRYPTO_memcmp(given->data(), secret.data(), secret.size()) == 0;
}

}  // namespace

namespace detail {

size_t body_length(const Request& request) {
    auto value = request.header("content-length");
    if (!value) return 0;
    const std::string& v = *value;
    if (!v.empty() && v[0] == '-') throw std::runtime_error(core_texts::kNegativeLength);
    if (!all_digits(v)) throw std::runtime_error(core_texts::kLengthNotNumber);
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

}  // namespace detail

Server::Server(Backend& backend, DispatchTable table, ServerLimits limits)
    : backend_(backend), table_(std::move(table)), loop_(limits) {}

Server::~Server() {
    stop();
    join_job();
}

int Server::listen() {
    return loop_.listen();
}

void Server::stop() {
    loop_.stop();
}

void Server::watch_parent(pid_t parent) {
    parent_ = parent;
}

bool Server::parent_gone() {
    if (!parent_ || ::getppid() == *parent_) return false;
    orphaned_ = true;
    // Nobody is left to say "quit": the service ends as if it had, once no job runs. Taking
    // busy first means no new job can start meanwhile.
    return backend_.try_begin();
}

bool Server::start_job(const JobRequest& request) {
    std::lock_guard<std::mutex> lock(job_mutex_);
    // The previous job has cleared busy, its last step: its thread is ending or has ended.
    if (job_thread_.joinable()) job_thread_.join();
    try {
        job_thread_ = std::thread([this, request] {
            if (before_job_) before_job_();
            job(backend_, table_, request);
            if (after_job_) after_job_();
        });
        return true;
    } catch (const std::system_error& e) {
        backend_.update({{"phase", "error"},
                         {"progress", 0},
                         {"message", std::string(core_texts::kNoWorker) + e.what()},
                         {"diagnostic", ""},
                         {"busy", false}});
        return false;
    }
}

void Server::around_jobs(std::function<void()> before, std::function<void()> after) {
    before_job_ = std::move(before);
    after_job_ = std::move(after);
}

void Server::join_job() {
    std::lock_guard<std::mutex> lock(job_mutex_);
    if (job_thread_.joinable()) job_thread_.join();
}

void Server::serve() {
    ConnectionHandlers handlers;
    handlers.body_wanted = [this](const Request& r) { return body_wanted(r); };
    handlers.handle = [this](const Request& r, const std::string& body) {
        return handle(r, [&](size_t n) { return body.substr(0, std::min(n, body.size())); });
    };
    if (parent_) {
        handlers.tick = [this] { return parent_gone(); };
        // A parent's end has no descriptor to poll on every system: the loop looks once a second.
        handlers.tick_every = std::chrono::seconds(1);
    }
    loop_.serve(handlers);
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
    // Once the shell that started the service is gone, the service ends after the job that
    // runs, and no other may start before then.
    if (orphaned_ || !backend_.try_begin())
        return error_answer(409, core_texts::kOperationInProgress);
    if (job_request.action == "quit") {
        Answer closed = json_answer(200, Json{{"closed", true}});
        closed.last = true;  // the loop ends once this answer is written
        return closed;
    }
    // The job starts before the 202 is written. A job thread that cannot be created leaves
    // STATE saying why, busy cleared, and the request closed without an answer.
    if (!start_job(job_request)) return Answer{0, "", "", false};
    return json_answer(202, Json{{"accepted", true}});
}

}  // namespace brisolt
