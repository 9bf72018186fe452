#pragma once
// The body of an HTTP/1.x answer read whole, up to the end of its connection: what the Linux
// binding's state request gets back from the backend (or any server that ends each connection
// after its answer).
#include <optional>
#include <string>

namespace brisolt::shell {

// The bytes after the header, as many as Content-Length says when it is given; nothing when the
// text is not a whole HTTP/1.x answer (no status line, no end of header, a malformed
// Content-Length, fewer bytes than it says) or when its body is chunked, which is not read here.
// The status is not looked at: the body comes back whatever it is, as NSURLSession gives it.
std::optional<std::string> httpAnswerBody(const std::string& answer);

}  // namespace brisolt::shell
