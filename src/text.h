#pragma once
// Small text helpers shared by the modules.

#include <string>
#include <string_view>

namespace zelvar {

// The bytes 32 to 126 of an outside text, in order, at most the first 200 of
// them; every other byte is left out.
std::string sanitize(std::string_view s);
// The same into out (reusing its storage), for hot paths.
void sanitizeInto(std::string& out, std::string_view s);

// The text without its control characters (U+0000 to U+001F and U+007F);
// every other byte, UTF-8 included, is kept. For outside text that reaches
// the console or a status, where a line feed or an escape sequence could
// fake or hide a line.
std::string withoutControls(std::string_view s);

// True when s holds a control character (U+0000 to U+001F or U+007F).
bool hasControl(std::string_view s);

// White space as Unicode defines it, trimmed from both ends (ASCII white space
// and the UTF-8 encodings of U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000).
std::string_view trimSpace(std::string_view s);

// Length of the well-formed UTF-8 character at the start of s: 1 to 4, or 0
// when s is empty or does not start with one (a stray continuation byte, a
// truncated or overlong sequence, a surrogate, or a value above U+10FFFF).
std::size_t utf8CharLength(std::string_view s);

// s with every byte that is not part of a well-formed UTF-8 character
// replaced by U+FFFD, so that a text from outside (an operating-system
// message in a legacy code page, bytes from a device) never reaches a reply
// as invalid UTF-8.
std::string toValidUtf8(std::string_view s);
// True when s is entirely well-formed UTF-8.
bool isValidUtf8(std::string_view s);

// ASCII lower case.
std::string toLower(std::string_view s);

// Equal without regard to ASCII letter case.
bool equalFold(std::string_view a, std::string_view b);

// Cuts one datagram into its lines: splits at every LF (n LFs give n + 1
// pieces, empty ones included) and removes the CRs at the end of each piece.
template <class Piece>
void splitDatagram(std::string_view bytes, Piece&& piece) {
  for (;;) {
    std::size_t lf = bytes.find('\n');
    std::string_view p = bytes.substr(0, lf);
    while (!p.empty() && p.back() == '\r') p.remove_suffix(1);
    piece(p);
    if (lf == std::string_view::npos) return;
    bytes.remove_prefix(lf + 1);
  }
}

}  // namespace zelvar
