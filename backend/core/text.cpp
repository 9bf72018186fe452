/*
 * Trims, tests, decodes and rewrites byte strings, keeping no state between calls. UTF-8
 * validation and replacement both rest on one strict decoder, which moves its index forward by at
 * least one byte per call, so their loops end on malformed input too. The filters copy what they
 * keep into a new string; trimming alone returns a view into the caller's bytes, which must
 * outlive it.
 */
#include "backend/core/text.h"

namespace brisolt {

std::string_view trim(std::string_view text, std::string_view chars) {
    size_t b = text.find_first_not_of(chars);
    // An empty text, or one made only of `chars`, must leave here: `b` is npos, and substr would
    // throw on it.
    if (b == std::string_view::npos) return {};
    return text.substr(b, text.find_last_not_of(chars) - b + 1);
}

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// `i` must be below text.size(), since the first byte is read unchecked. For E2 82 AC, `cp` goes
// 2, 0x82, 0x20AC, and `i` moves by 3.
char32_t next_code_point(std::string_view text, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    size_t extra;
    char32_t cp, min;
    if (c >= 0xC2 && c <= 0xDF)
        extra = 1, cp = c & 0x1F, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF)
        extra = 2, cp = c & 0x0F, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4)
        extra = 3, cp = c & 0x07, min = 0x10000;
    else {
        ++i;
        return kReplacementCharacter;
    }
    if (i + extra >= text.size()) {  // truncated at the end
        ++i;
        return kReplacementCharacter;
    }
    for (size_t k = 1; k <= extra; ++k) {
        // Only the lead byte is given up, so the byte that broke the sequence is read afresh: C3
        // 41 yields U+FFFD, then 'A'.
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return kReplacementCharacter;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // E0 80 80 decodes to 0, below its `min` of 0x800; ED A0 80 gives the surrogate 0xD800; F4 90
    // 80 80 gives 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kReplacementCharacter;
    }
    i += extra + 1;
    return cp;
}

bool valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        const size_t at = i;
        // A U+FFFD properly encoded in the input is valid, so the three source bytes tell it from
        // the decoder's error value.
        if (next_code_point(bytes, i) == kReplacementCharacter &&
            bytes.substr(at, 3) != "\xEF\xBF\xBD")
            return false;
    }
    return true;
}

std::string last_code_points(std::string_view text, size_t n) {
    // Walk back over code points: every byte that is not a continuation byte starts one.
    size_t count = 0;
    size_t i = text.size();
    while (i > 0 && count < n) {
        --i;
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++count;
    }
    return std::string(text.substr(i));
}

std::string normalize_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string strip_terminal_escapes(std::string_view text) {
    constexpr char kEsc = '\x1b', kBel = '\x07';
    const auto in = [](char c, char low, char high) { return c >= low && c <= high; };
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != kEsc) {
            out += text[i++];
            continue;
        }
        ++i;  // the ESC
        if (i == text.size()) break;
        const char kind = text[i];
        if (kind == '[') {
            ++i;
            while (i < text.size() && in(text[i], 0x20, 0x3F)) ++i;
            // A byte that cannot end the sequence stays for the main loop, so a newline that cuts
            // it short is kept.
            if (i < text.size() && in(text[i], 0x40, 0x7E)) ++i;
        } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
            // A string runs to its terminator; one that never ends stops at the line's end, so
            // that it cannot swallow the rest of a diagnostic.
            ++i;
            while (i < text.size() && text[i] != kBel && text[i] != '\n' && text[i] != '\r' &&
                   !(text[i] == kEsc && i + 1 < text.size() && text[i + 1] == '\\'))
                ++i;
            // After a stop at a line end neither branch applies, and the main loop copies that CR
            // or LF.
            if (i < text.size() && text[i] == kBel)
                ++i;
            else if (i < text.size() && text[i] == kEsc)
                i += 2;
        } else {
            while (i < text.size() && in(text[i], 0x20, 0x2F)) ++i;
            // ESC ( B goes whole: '(' is an intermediate byte and 'B' the final one.
            if (i < text.size() && in(text[i], 0x30, 0x7E)) ++i;
        }
    }
    return out;
}

std::string replace_invalid_utf8(std::string_view bytes) {
    if (valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    // Each replaced byte grows from one to three, so 16 spare bytes cover eight replacements
    // before the string must grow.
    out.reserve(bytes.size() + 16);
    for (size_t i = 0; i < bytes.size();) {
        const size_t start = i;
        // A byte outside any valid sequence is the only one-byte U+FFFD.
        if (next_code_point(bytes, i) == kReplacementCharacter && i - start == 1)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes.substr(start, i - start));
    }
    return out;
}

}  // namespace brisolt
