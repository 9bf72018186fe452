/*
 * Writes a Json value by walking it recursively and appending to one output string, and reads text
 * through nlohmann's parser, turning its parse errors into std::runtime_error. Object keys and
 * string values share one escaping routine, while numbers, booleans and null are left to dump().
 */
#include "backend/core/json.h"

#include <cstdio>
#include <stdexcept>

#include "backend/core/text.h"
#include "backend/core/texts.h"

namespace brisolt {

namespace {

// `v` must fit 16 bits: %04x pads but never cuts, so a larger value would give five digits and
// break the escape.
void append_u16(std::string& out, unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", v);
    out += buf;
}

void write_string(std::string& out, const std::string& s) {
    out += '"';
    // The loop header has no increment: the ASCII branch steps `i` by one, and next_code_point
    // must move it past the bytes it reads.
    for (size_t i = 0; i < s.size();) {
        // Unsigned, because where char is signed a byte from 0x80 up would be negative and pass
        // for ASCII.
        unsigned char c = s[i];
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                default:
                    if (c < 0x20)
                        append_u16(out, c);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // Strings reach the writer from parsed JSON or from decoded command output, so they are
        // valid UTF-8; a byte that is not still becomes U+FFFD, never an invalid escape.
        const char32_t cp32 = next_code_point(s, i);
        unsigned cp = static_cast<unsigned>(cp32);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            append_u16(out, 0xD800 + (cp >> 10));
            append_u16(out, 0xDC00 + (cp & 0x3FF));
        } else {
            append_u16(out, cp);
        }
    }
    out += '"';
}

void write(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                write_string(out, key);
                out += ": ";
                write(out, item);
            }
            out += '}';
            break;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                write(out, item);
            }
            out += ']';
            break;
        }
        case Json::value_t::string:
            write_string(out, v.get_ref<const std::string&>());
            break;
        // A NaN or infinite number comes out as null, since dump() writes it so.
        default:
            out += v.dump();
            break;  // numbers, booleans, null
    }
}

}  // namespace

std::string to_json(const Json& value) {
    std::string out;
    write(out, value);
    return out;
}

// The text must hold exactly one value: empty input, or anything but whitespace after the value,
// throws.
Json parse_json(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& e) {
        throw std::runtime_error(std::string(core_texts::kInvalidJson) + e.what());
    }
}

// 5 passes, while 5.0 and 5e0 are stored as floating point and fail, as does an integer too large
// for 64 bits.
bool is_whole_number(const Json& value) {
    return value.is_number_integer();
}

}  // namespace brisolt
