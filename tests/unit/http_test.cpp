/*
 * Checks the local HTTP interface from the bytes up: first the reader of request heads, then the
 * content length, the framing of a request that arrives in pieces, and the JSON of an action. The
 * last tests send actions to a running server over a loopback socket. They depend on a job that
 * waits until the test releases it, which keeps the backend busy for as long as a test needs. The
 * server runs in a thread of its own, so effects that follow an answer are awaited by polling.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "backend/core/http_api.h"
#include "tests/support/process.h"

namespace brisolt {
namespace {

using test::eventually;
using test::http_post;
using test::http_raw;

TEST(RequestReader, ParsesHeadsAndRefusesMalformedOnes) {
    std::string error;
    // Header names are found whatever their case, and blanks around a value are removed.
    auto r = detail::parse_head(
        "POST /x HTTP/1.1\r\nHost: 127.0.0.1:1\r\nX-Brisolt-Token:  t \r\nhost: second\r\n\r\n",
        error);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->target, "/x");
    EXPECT_EQ(r->header("host"), "127.0.0.1:1");  // the first of a repeated header counts
    EXPECT_EQ(r->header("x-brisolt-token"), "t");
    EXPECT_FALSE(r->header("origin"));

    // One fault in each head: an empty request line, no version, an unsupported version, two
    // blanks in a row, a character not allowed in a method, a header without a colon, one without
    // a name, and a name with a blank.
    for (const char* bad :
         {"\r\n\r\n", "GET /\r\n\r\n", "GET / HTTP/2.0\r\n\r\n", "GET  / HTTP/1.1\r\n\r\n",
          "G(T / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\nNoColon\r\n\r\n",
          "GET / HTTP/1.1\r\n: v\r\n\r\n", "GET / HTTP/1.1\r\nBad Name: v\r\n\r\n"}) {
        EXPECT_FALSE(detail::parse_head(bad, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
    // NUL is no token character: neither in a method nor in a header name.
    using namespace std::string_literals;
    // The head is a std::string made from an s literal, because a plain char pointer would end at
    // the NUL and the part under test would be lost.
    struct NulCase {
        std::string head;
        const char* error;
    };
    for (const auto& c : {NulCase{"G\0T / HTTP/1.1\r\n\r\n"s, "Malformed request line"},
                          NulCase{"\0 / HTTP/1.1\r\n\r\n"s, "Malformed request line"},
                          NulCase{"GET / HTTP/1.1\r\nX\0Y: v\r\n\r\n"s, "Malformed header line"},
                          NulCase{"GET / HTTP/1.1\r\n\0: v\r\n\r\n"s, "Malformed header line"}}) {
        // Cleared so that the message of the previous case cannot satisfy the comparison below.
        error.clear();
        EXPECT_FALSE(detail::parse_head(c.head, error)) << c.head.size();
        EXPECT_EQ(error, c.error) << c.head.size();
    }
    EXPECT_FALSE(detail::is_token_char('\0'));
    std::string many = "GET / HTTP/1.1\r\n";
    // X-0 to X-100 make 101 headers, each valid on its own, so their number is what gets the head
    // refused.
    for (int i = 0; i < 101; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
    EXPECT_FALSE(detail::parse_head(many + "\r\n", error));
}

TEST(RequestReader, ContentLengthRules) {
    // A null pointer adds no header at all, which is different from a header with an empty value:
    // the first means a body of 0 bytes, the second is refused.
    auto with = [](const char* value) {
        Request r;
        if (value) r.headers.emplace_back("content-length", value);
        return detail::body_length(r);
    };
    EXPECT_EQ(with(nullptr), 0u);
    EXPECT_EQ(with("2048"), 2048u);
    EXPECT_EQ(with("0002"), 2u);
    for (const char* bad : {"-1", "abc", "", "12a", "+5", "1.0", " "})
        EXPECT_THROW(with(bad), std::runtime_error) << bad;
    // 2048 is the largest length accepted. The second value does not fit into 64 bits and must get
    // the same answer, not wrap round to a small number.
    for (const char* big : {"2049", "99999999999999999999999"}) {
        try {
            with(big);
            FAIL() << big;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Request too large");
        }
    }
}

TEST(RequestReader, FramesTheSameRequestHoweverItsBytesArrive) {
    // The body is read only as far as the handler wants it; what follows is never taken.
    auto wanted = [](const Request& r) { return r.method == "POST" ? size_t{4} : size_t{0}; };
    struct Case {
        std::string bytes, target, body;
    } cases[] = {
        {"GET /state HTTP/1.1\r\nHost: h\r\n\r\n", "/state", ""},
        {"GET /a HTTP/1.0\nHost: h\n\n", "/a", ""},
        {"GET /b HTTP/1.0\nHost: h\n\r\n", "/b", ""},  // LF CR LF ends a head too
        {"POST / HTTP/1.1\r\nHost: h\r\n\r\nbodyEXTRA", "/", "body"},
    };
    for (const auto& c : cases) {
        // Splits the bytes into two reads at each position, both ends included: a head of 25 bytes
        // is tried with 26 cuts. At the ends one of the reads is empty, and the framer must still
        // answer Complete when the whole request came with the first. Cuts inside a line end or
        // inside "body" are covered as well.
        for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
            detail::RequestFramer framer(wanted);
            framer.feed(std::string_view(c.bytes).substr(0, cut));
            auto status = framer.feed(std::string_view(c.bytes).substr(cut));
            ASSERT_EQ(status, detail::RequestFramer::Status::Complete) << c.bytes << " @" << cut;
            EXPECT_EQ(framer.request().target, c.target);
            EXPECT_EQ(framer.body(), c.body);
        }
    }
    // A POST whose body has not fully arrived is not complete.
    detail::RequestFramer partial(wanted);
    // Two of the four wanted bytes are there, so the framer asks for more instead of handing over
    // a short body.
    EXPECT_EQ(partial.feed("POST / HTTP/1.1\r\n\r\nbo"), detail::RequestFramer::Status::NeedMore);
    // A head past 16 KiB without its end is refused with 431, whatever comes later.
    detail::RequestFramer big(wanted);
    EXPECT_EQ(big.feed("GET / HTTP/1.1\r\nX: " + std::string(17000, 'a')),
              detail::RequestFramer::Status::Refused);
    EXPECT_EQ(big.refusal().status, 431);
    detail::RequestFramer bad(wanted);
    EXPECT_EQ(bad.feed("GARBAGE\r\n\r\n"), detail::RequestFramer::Status::Refused);
    EXPECT_EQ(bad.refusal().status, 400);
}

// scan, quit and remote_info pass without confirmation, while install, bridge_install and cloud
// need the JSON value true; the string "true" and the number 1 do not count. A serial that is not
// a string does not make the body invalid.
TEST(ActionBody, ValidationTable) {
    struct Case {
        const char* body;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {R"({"action": "scan"})", nullptr},
        {R"({"action": "quit", "confirm": false})", nullptr},
        {R"({"action": "remote_info", "serial": "R1"})", nullptr},
        {R"({"action": "install", "confirm": true, "serial": 5})", nullptr},
        {R"({"confirm": true})", "Unknown action"},
        {R"({"action": "reboot", "confirm": true})", "Unknown action"},
        {R"({"action": ["scan"]})", "Unknown action"},
        {R"({"action": "install", "confirm": "true", "serial": "X"})", "Confirmation required"},
        {R"({"action": "bridge_install", "confirm": 1})", "Confirmation required"},
        {R"({"action": "cloud"})", "Confirmation required"},
        {R"([1, 2])", "Request body is not a JSON object"},
        {R"("scan")", "Request body is not a JSON object"},
    };
    for (const auto& c : cases) {
        if (!c.error) {
            EXPECT_NO_THROW(detail::parse_action(c.body)) << c.body;
            continue;
        }
        try {
            detail::parse_action(c.body);
            ADD_FAILURE() << c.body;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error) << c.body;
        }
    }
    EXPECT_THROW(detail::parse_action(""), std::runtime_error);
    auto r = detail::parse_action(
        R"({"action": "bridge_install", "confirm": true, "serial": "/dev/ttyACM0", )"
        R"("expected_id": null})");
    EXPECT_EQ(r.serial, "/dev/ttyACM0");
    // A JSON null is read like a missing value and becomes the empty string.
    EXPECT_EQ(r.expected_id, "");
}

// A server on a real loopback socket with a job that holds until the test releases it.
struct HeldServer {
    Backend backend{"/nonexistent-root", std::string(43, 'k')};
    std::promise<void> release;
    // Shared so that several runs of the job can wait on it. Once released it stays ready, and
    // later scans end at once. The order of these members matters, since each uses the ones above
    // it.
    std::shared_future<void> released = release.get_future().share();
    Server server{
        backend,
        DispatchTable{{"scan", [f = released](Backend&, const JobRequest&) { f.wait(); }}}};
    std::thread loop;
    int port = 0;

    // Listens before the thread starts, so the port is known and the endpoint is set before any
    // request can be served.
    HeldServer() {
        port = server.listen();
        backend.endpoint = "127.0.0.1:" + std::to_string(port);
        loop = std::thread([this] { server.serve(); });
    }
    // A test may have released the job already, and a second set_value throws, which is ignored
    // here. The order is fixed: a held job would wait forever without the release, and the loop
    // must be stopped before the join can return.
    ~HeldServer() {
        try {
            release.set_value();
        } catch (...) {
        }
        server.stop();
        loop.join();
    }
    test::HttpResponse post(const std::string& body) {
        return http_post(port, backend.endpoint, backend.TOKEN, body);
    }
};

TEST(Api, TwoActionsAtOnceGetOne202AndOne409) {
    HeldServer s;
    auto a = std::async(std::launch::async, [&] { return s.post(R"({"action": "scan"})"); });
    auto b = std::async(std::launch::async, [&] { return s.post(R"({"action": "scan"})"); });
    // Either request may win, so the smaller status is compared with 202 and the larger with 409.
    int sa = a.get().status, sb = b.get().status;
    EXPECT_EQ(std::min(sa, sb), 202);
    EXPECT_EQ(std::max(sa, sb), 409);
    EXPECT_EQ(s.post(R"({"action": "scan"})").body, R"({"error": "Operation in progress"})");
    // Validation comes before the busy test: an invalid request still gets 400.
    EXPECT_EQ(s.post(R"({"action": "nope"})").status, 400);
    EXPECT_EQ(s.post(R"({"action": "quit"})").status, 409);
    s.release.set_value();
    // The job clears busy in its own time after the release, so the next scan has to wait for that
    // or it could get 409.
    ASSERT_TRUE(eventually([&] { return !s.backend.busy(); }));
    EXPECT_EQ(s.post(R"({"action": "scan"})").status, 202);
}

TEST(Api, QuitAnswersThenStopsTheServerAndKeepsBusy) {
    HeldServer s;
    // Released although no scan is sent, so nothing can hold up the shutdown.
    s.release.set_value();
    auto r = s.post(R"({"action": "quit"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"closed": true})");
    // Busy stays set after a quit on purpose of this check: it is what makes try_begin refuse
    // another action while the server is closing.
    EXPECT_TRUE(s.backend.busy());
    // A second quit that gets in before the server stops is refused; afterwards nobody listens.
    EXPECT_FALSE(s.backend.try_begin());
    // An empty answer means that the request got no reply. It is polled because the server stops
    // after the quit has been answered, not before.
    ASSERT_TRUE(
        eventually([&] { return http_raw(s.port, "GET /state HTTP/1.0\r\n\r\n").raw.empty(); }));
}

}  // namespace
}  // namespace brisolt
