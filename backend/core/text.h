#pragma once
// Small text helpers shared by every part of the backend. Texts are UTF-8 byte strings.
#include <cstddef>
#include <string>
#include <string_view>

namespace brisolt {

// ASCII white space, as isspace() knows it in the C locale.
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
// `text` without the leading and trailing characters found in `chars`.
std::string_view trim(std::string_view text, std::string_view chars = kWhiteSpace);
// True when `text` is one or more ASCII decimal digits.
bool all_digits(std::string_view text);
// ASCII letters lowered; every other byte as it stands.
std::string ascii_lower(std::string_view text);

// The code point that starts at `text[i]`, advancing `i` past it. A byte that does not start a
// valid sequence (stray continuation, F5..FF, overlong form, surrogate, truncated sequence, a
// value past U+10FFFF) yields U+FFFD and advances by that one byte.
char32_t next_code_point(std::string_view text, size_t& i);
inline constexpr char32_t kReplacementCharacter = 0xFFFD;
// Strict UTF-8: every byte belongs to a valid sequence.
bool valid_utf8(std::string_view bytes);
// `bytes` as valid UTF-8: every byte that does not belong to a valid sequence becomes U+FFFD.
std::string replace_invalid_utf8(std::string_view bytes);
// The last `n` code points of a UTF-8 text (the whole text when shorter).
std::string last_code_points(std::string_view text, size_t n);
// CR LF and lone CR become LF.
std::string normalize_newlines(std::string_view text);
// `text` without the terminal control sequences a tool writes when it believes it talks to a
// terminal (esptool 5 does so into a pipe whenever TERM names a colour terminal): CSI sequences
// (ESC [, parameter and intermediate bytes, one final byte), string sequences (ESC ] OSC and
// ESC P, X, ^, _, ended by BEL or ESC \; an unended one stops at the line's end), and every
// other ESC with the intermediate and final byte that follow it. A lone ESC is dropped.
std::string strip_terminal_escapes(std::string_view text);

}  // namespace brisolt
