// What the Linux binding's state request takes from an answer read to the end of its
// connection: the backend's (HTTP/1.0, no Content-Length) and other servers' forms.
#include <gtest/gtest.h>

#include "shell/core/HttpAnswer.h"

namespace brisolt::shell {
namespace {

// An empty body and no body are different results: the 204 answer gives "", an empty answer gives
// no value. With a Content-Length of 4, "abcdef" yields "abcd" and the rest is ignored; with 10,
// the three bytes received are refused as incomplete. Without that field, the body runs to the end
// of the text.
TEST(HttpAnswer, TheBodyOfAWholeAnswerAndNothingOfABrokenOne) {
    struct Case {
        const char* name;
        std::string answer;
        std::optional<std::string> body;
    };
    // A chunked answer is refused rather than decoded, even when complete. Conflicting lengths are
    // refused too, although the two bytes present would satisfy either one.
    const Case cases[] = {
        {"the backend's form: to the end",
         "HTTP/1.0 200 OK\r\nServer: x\r\nContent-Type: "
         "application/json\r\n\r\n{\"busy\":true}",
         "{\"busy\":true}"},
        {"Content-Length bounds the body", "HTTP/1.1 200 OK\r\ncontent-length:  4 \r\n\r\nabcdef",
         "abcd"},
        {"an empty body", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", ""},
        {"any status: the body still", "HTTP/1.0 503 Service Unavailable\r\n\r\nlater", "later"},
        {"no header fields", "HTTP/1.0 200 OK\r\n\r\n{}", "{}"},
        {"cut short of its Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
         std::nullopt},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         std::nullopt},
        {"a Content-Length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
         std::nullopt},
        {"a Content-Length too long to be one",
         "HTTP/1.1 200 OK\r\nContent-Length: 1234567890"
         "\r\n\r\n",
         std::nullopt},
        {"two Content-Lengths that differ",
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", std::nullopt},
        {"a header line without a colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n{}", std::nullopt},
        {"the header never ends", "HTTP/1.0 200 OK\r\nServer: x\r\n", std::nullopt},
        {"not HTTP/1.x", "SSH-2.0-OpenSSH\r\n\r\n", std::nullopt},
        {"nothing at all", "", std::nullopt},
    };
    // The optionals are compared whole, so a refused answer returned as "" would fail; the row's
    // name identifies it.
    for (const auto& c : cases) EXPECT_EQ(httpAnswerBody(c.answer), c.body) << c.name;
}

}  // namespace
}  // namespace brisolt::shell
