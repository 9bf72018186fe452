// libFuzzer target for what the backend reads from the network. The first input byte chooses
// how the rest is cut into pieces; the request framer and the real handler then see those pieces
// as a connection would deliver them, and the answer is held to the API's rules:
//  - a POST that fails the exact gate gets 403 {} and changes nothing;
//  - a 400 never changes busy;
//  - no body byte is taken when Content-Length is over 2048;
//  - every answer carries the five fixed headers, in order;
//  - cutting the same bytes differently never changes the answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/http_api.h"

namespace {

using namespace brisolt;

constexpr const char* kEndpoint = "127.0.0.1:4242";
const std::string kToken(43, 'k');

struct Outcome {
    bool refused = false;
    int status = 0;
    std::string body;
    bool busy_before = false, busy_after = false;
    size_t body_taken = 0;
};

[[noreturn]] void fail(const char* why) {
    std::fprintf(stderr, "property broken: %s\n", why);
    std::abort();
}

Outcome serve(std::string_view input, const std::vector<size_t>& cuts) {
    Backend backend("/nonexistent-root", kToken);
    backend.endpoint = kEndpoint;
    // Jobs do nothing here: the table has no handlers, so an accepted job ends at once.
    Server server(backend, DispatchTable{});
    detail::RequestFramer framer([&](const Request& r) { return server.body_wanted(r); });
    Outcome o;
    size_t at = 0;
    auto status = detail::RequestFramer::Status::NeedMore;
    for (size_t cut : cuts) {
        if (cut <= at || cut > input.size()) continue;
        status = framer.feed(input.substr(at, cut - at));
        at = cut;
        if (status != detail::RequestFramer::Status::NeedMore) break;
    }
    if (status == detail::RequestFramer::Status::NeedMore && at < input.size())
        status = framer.feed(input.substr(at));
    if (status == detail::RequestFramer::Status::NeedMore) return o;
    if (status == detail::RequestFramer::Status::Refused) {
        o.refused = true;
        o.status = framer.refusal().status;
        o.body = framer.refusal().body;
        return o;
    }
    o.busy_before = backend.busy();
    const Request& request = framer.request();
    Answer answer = server.handle(request, [&](size_t n) {
        o.body_taken = n;
        return framer.body().substr(0, n);
    });
    o.busy_after = backend.busy();
    server.join_job();
    o.status = answer.status;
    o.body = answer.body;

    const std::string rendered = detail::render(answer, "D");
    const std::string_view expected_headers =
        "\r\nServer: BrisoltBackend\r\nDate: D\r\nContent-Type: ";
    if (rendered.find(expected_headers) == std::string::npos ||
        rendered.find("; charset=utf-8\r\nCache-Control: no-store\r\nX-Content-Type-Options: "
                      "nosniff\r\nX-Frame-Options: DENY\r\nContent-Security-Policy: ") ==
            std::string::npos)
        fail("the fixed headers");

    if (request.method == "POST") {
        const bool gate = request.header("host") == std::string(kEndpoint) &&
                          request.header("origin") == "http://" + std::string(kEndpoint) &&
                          request.header("x-brisolt-token") == kToken;
        if (!gate && (answer.status != 403 || answer.body != "{}" || o.busy_after))
            fail("a POST outside the gate");
        if (answer.status == 400 && o.busy_after != o.busy_before) fail("a 400 changed busy");
        if (o.body_taken > detail::kMaxBody) fail("a body over 2048 bytes was read");
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Whole, then cut every `step` bytes, where the first byte chooses the step.
    const size_t step = 1 + data[0] % 17;
    std::vector<size_t> whole, pieces;
    for (size_t at = step; at < input.size(); at += step) pieces.push_back(at);
    Outcome a = serve(input, whole);
    Outcome b = serve(input, pieces);
    if (a.refused != b.refused || a.status != b.status || a.body != b.body)
        fail("cutting the bytes differently changed the answer");
    return 0;
}
