/*
 * Takes the body out of a complete HTTP/1.x answer by walking its header fields once, then cutting
 * what follows the blank line to the stated length, or keeping it all when none is given.
 */
#include "shell/core/HttpAnswer.h"

#include <strings.h>

namespace brisolt::shell {

namespace {

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

}  // namespace

std::optional<std::string> httpAnswerBody(const std::string& answer) {
    if (answer.rfind("HTTP/1.", 0) != 0) return std::nullopt;
    const size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    std::optional<size_t> length;
    for (size_t line = answer.find("\r\n") + 2; line < end;) {
        const size_t next = answer.find("\r\n", line);
        const std::string field = answer.substr(line, next - line);
        line = next + 2;
        const size_t colon = field.find(':');
        if (colon == std::string::npos) return std::nullopt;
        const std::string name = field.substr(0, colon);
        const std::string value = trimmed(field.substr(colon + 1));
        // Any value is refused, not just "chunked".
        if (::strcasecmp(name.c_str(), "Transfer-Encoding") == 0) return std::nullopt;
        if (::strcasecmp(name.c_str(), "Content-Length") == 0) {
            // At most nine digits: far more than any answer the binding reads, and no overflow.
            if (value.empty() || value.size() > 9 ||
                value.find_first_not_of("0123456789") != std::string::npos ||
                (length && *length != std::stoul(value)))
                return std::nullopt;
            // A repeated field gets here only with the same number.
            length = std::stoul(value);
        }
    }
    std::string body = answer.substr(end + 4);
    if (length) {
        if (body.size() < *length) return std::nullopt;  // cut short
        // Bytes beyond the stated length are dropped.
        body.resize(*length);
    }
    return body;
}

}  // namespace brisolt::shell
