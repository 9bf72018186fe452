// libFuzzer target for what the backend reads from the network: the request head, the
// Content-Length rule and the action body. None of them may crash, hang or read out of bounds
// on any input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/core/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t head_end = input.find("\r\n\r\n");
    std::string_view head =
        head_end == std::string_view::npos ? input : input.substr(0, head_end + 4);
    std::string error;
    auto request = brisolt::detail::parse_head(head, error);
    if (request) {
        request->header("host");
        try {
            size_t length = brisolt::detail::body_length(*request);
            if (head_end != std::string_view::npos)
                brisolt::detail::parse_action(input.substr(head_end + 4, length));
        } catch (const std::exception&) {
        }
    }
    try {
        brisolt::detail::parse_action(input);
    } catch (const std::exception&) {
    }
    return 0;
}
