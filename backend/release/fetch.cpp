// The guarded download on libcurl: one GET over verified TLS, and the size, length and redirect
// rules applied to the answer as it arrives.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "backend/core/errors.h"
#include "backend/core/files.h"
#include "backend/core/settings.h"
#include "backend/core/text.h"
#include "backend/release/release.h"
#include "backend/release/texts.h"

namespace brisolt {

namespace detail {

// Judges the final head before the body is accepted. Redirects are refused as a broken rule
// (CheckError); other statuses outside 200 to 299, 304 included, are plain download failures.
void DownloadGuard::head(long status, const std::optional<std::string>& content_length) {
    switch (status) {
        case 301:
        case 302:
        case 303:
        case 307:
        case 308:
            throw CheckError(release_texts::kRedirect);
        default:
            break;
    }
    if (status < 200 || status > 299)
        throw std::runtime_error(std::string(release_texts::kDownloadFailed) +
                                 release_texts::kHttpStatus + std::to_string(status));
    // Zero stands for both a missing length and a stated length of 0; end() then makes no
    // comparison, and only the limit bounds the body.
    announced_ = 0;
    if (content_length) {
        const std::string& v = *content_length;
        if (!all_digits(v))
            throw std::runtime_error(std::string(release_texts::kDownloadFailed) +
                                     release_texts::kInvalidContentLength);
        // Anything longer than 18 digits is past every limit and past a long long.
        if (v.size() > 18) throw CheckError(release_texts::kTooLarge);
        announced_ = std::stoll(v);
    }
    if (announced_ > limit_) throw CheckError(release_texts::kTooLarge);
    // Reserving only after the limit check keeps a huge announced length from causing a huge
    // allocation.
    body_.reserve(static_cast<size_t>(announced_));
}

// Returns progress from 0 to 70; verified_apk reports 75 when it starts verifying. With 1000 bytes
// announced, 500 received give 35. Without an announced length `whole` equals `received`, so the
// first non-empty piece already gives 70. The 1 keeps the division from having a zero divisor.
int DownloadGuard::piece(std::string_view bytes) {
    body_.append(bytes);
    const long long received = static_cast<long long>(body_.size());
    if (received > limit_) throw CheckError(release_texts::kTooLarge);
    const long long whole = std::max({announced_, received, 1LL});
    return static_cast<int>(std::min(70LL, received * 70 / whole));
}

// Call after the last piece: a body longer than announced is refused here as well as a shorter
// one.
void DownloadGuard::end() const {
    if (announced_ != 0 && static_cast<long long>(body_.size()) != announced_)
        throw CheckError(release_texts::kIncomplete);
}

}  // namespace detail

namespace {

constexpr long kConnectSeconds = 30;
constexpr long kReadSeconds = 30;

// What both libcurl callbacks share, reached through their `user` pointer. fetch keeps it on its
// stack, which is enough because curl_easy_perform calls them before it returns.
struct Transfer {
    Backend& backend;
    bool report_progress;
    detail::DownloadGuard guard;
    std::optional<std::string> content_length;
    long status = 0;
    bool head_done = false;
    // Starts outside the 0 to 70 range, so that a first value of 0 is reported too.
    int progress = -1;
    std::exception_ptr failure;  // a rule broken inside a callback, rethrown after the transfer
};

// Called once per header line. The guard sees the status and the length at the blank line that
// ends the head, before a single body byte is read; an interim 1xx head is skipped.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    std::string_view line(data, length);
    try {
        if (line.starts_with("HTTP/")) {
            size_t space = line.find(' ');
            std::string_view code =
                space == std::string_view::npos ? "" : line.substr(space + 1, 3);
            // "HTTP/1.1 200 OK" gives 200. A code that is not three digits becomes 0, which the
            // guard refuses as outside 200 to 299.
            t->status = code.size() == 3 && std::all_of(code.begin(), code.end(), ::isdigit)
                            ? std::stol(std::string(code))
                            : 0;
            // Each status line opens a new head, so a length from an interim head must not carry
            // over to the final one.
            t->content_length.reset();
            return length;
        }
        if (trim(line).empty()) {
            if (t->status >= 100 && t->status < 200) return length;
            t->guard.head(t->status, t->content_length);
            t->head_done = true;
            return length;
        }
        size_t colon = line.find(':');
        if (colon != std::string_view::npos &&
            ascii_lower(trim(line.substr(0, colon))) == "content-length")
            t->content_length = std::string(trim(line.substr(colon + 1)));
    } catch (...) {
        // A C++ exception must not unwind through libcurl's C frames, so it is stored and the
        // transfer stopped by the return value.
        t->failure = std::current_exception();
        return 0;  // any other count than `length` ends the transfer
    }
    return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    try {
        if (!t->head_done)
            throw std::runtime_error(std::string(release_texts::kDownloadFailed) +
                                     release_texts::kBodyBeforeHead);
        // Cutting the data into pieces makes the limit apply at each one, so the body exceeds it
        // by at most one piece before the guard throws.
        for (size_t at = 0; at < length; at += detail::kPiece) {
            int progress =
                t->guard.piece(std::string_view(data + at, std::min(detail::kPiece, length - at)));
            // Reporting only changes keeps a long download from sending an update for every piece.
            if (t->report_progress && progress != t->progress) {
                t->progress = progress;
                t->backend.update({{"progress", progress}});
            }
        }
    } catch (...) {
        t->failure = std::current_exception();
        return 0;
    }
    return length;
}

struct EasyHandle {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    curl_slist* connect_to = nullptr;
    ~EasyHandle() { close(); }
    // Closes the connection: libcurl keeps none open past the handle.
    void close() {
        // The handle goes first because it still refers to both lists, which libcurl does not
        // copy. Clearing the pointers afterwards lets the destructor run close() again after
        // fetch's own call.
        if (curl) curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
        curl_slist_free_all(connect_to);
        curl = nullptr;
        headers = connect_to = nullptr;
    }
};

// libcurl copies the strings given here, but not the lists, the error buffer or `t`; those must
// live until the transfer ends.
void configure(EasyHandle& h, const std::string& url, Transfer& t, char* error_buffer) {
    CURL* c = h.curl;
    // No decoding is set up, so an unencoded body is requested: the sizes and digests are checked
    // on the bytes as received.
    h.headers = curl_slist_append(h.headers, "Accept-Encoding: identity");
    h.headers = curl_slist_append(h.headers, "Connection: close");
    const std::string connect_to = settings::connect_to();  // empty unless a test build
    if (!connect_to.empty()) h.connect_to = curl_slist_append(nullptr, connect_to.c_str());

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    // Keeps libcurl from using signals, which do not suit a process with several threads. It also
    // leaves SIGPIPE to the program, hence the SIG_IGN in check_release.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // A redirect answer therefore reaches on_header as it stands, and the guard turns it into an
    // error.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Brisolt-USB/0.1");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    // Proxy settings of the environment must not route the download elsewhere.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    // Trust exactly the one certificate file; the default CA folder is switched off.
    curl_easy_setopt(c, CURLOPT_CAINFO, settings::CA_FILE.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // This sets the lowest version accepted; TLS 1.3 remains possible.
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
    // No byte for 30 seconds ends the download; the whole download has no time limit.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kReadSeconds);
    // libcurl treats the size as a request only, so on_body still splits what it gets.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(detail::kPiece));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // Only the connection's target changes; the certificate is still checked against the host in
    // the URL.
    if (h.connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, h.connect_to);
}

}  // namespace

std::string fetch(Backend& backend, const std::string& url, long long limit,
                  const std::optional<std::filesystem::path>& destination) {
    static std::once_flag init;
    // The global set-up must come before the first handle and run once, even when several threads
    // fetch at the same time.
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    // Values follow the field order of Transfer, so a field added there must be matched here.
    // Progress is reported only for a download that goes to a file.
    Transfer t{backend, destination.has_value(), detail::DownloadGuard(limit), {}, 0, false, -1,
               {}};
    char error_buffer[CURL_ERROR_SIZE] = {};
    EasyHandle h;
    h.curl = curl_easy_init();
    if (!h.curl)
        throw std::runtime_error(std::string(release_texts::kDownloadFailed) +
                                 release_texts::kNoHttpsClient);
    configure(h, url, t, error_buffer);
    const CURLcode rc = curl_easy_perform(h.curl);
    h.close();

    // Comes before any look at `rc`: a callback that stopped the transfer leaves only a generic
    // write error there, which would hide the broken rule.
    if (t.failure) std::rethrow_exception(t.failure);
    const long long received = static_cast<long long>(t.guard.body().size());
    // With 1000 bytes announced and 600 received, a connection reset counts as an incomplete body;
    // without an announced length it stays an ordinary download failure.
    const bool cut_short =
        t.head_done && t.guard.announced() != 0 && received < t.guard.announced();
    // A body that stops before its announced length, however the connection ended.
    if (rc == CURLE_PARTIAL_FILE || (rc == CURLE_RECV_ERROR && cut_short))
        throw CheckError(release_texts::kIncomplete);
    if (rc != CURLE_OK) {
        std::string why = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
        throw std::runtime_error(release_texts::kDownloadFailed + why);
    }
    // Without a final head the guard has judged neither status nor length, so an empty body must
    // not pass for an answer.
    if (!t.head_done)
        throw std::runtime_error(std::string(release_texts::kDownloadFailed) +
                                 release_texts::kNoAnswer);
    // The length is checked before the write, so an incomplete body never reaches `destination`.
    t.guard.end();
    if (destination) write_file(*destination, t.guard.body());
    return std::move(t.guard.body());
}

}  // namespace brisolt
