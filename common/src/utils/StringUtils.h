// String, identifier and path-prefix helpers shared by every layer.
//
// Case handling works on bytes: only the ASCII letters A-Z / a-z change case, every other
// byte (including each byte of a multi-byte UTF-8 sequence) is left as it is. That is what
// JSON member names, enum names and command-line names are matched with.
//
// Everything here is a pure function (randomByte opens its own random device on each call),
// so any thread may call any of it at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::filesystem {
class path;
}

namespace util {

// Copies with A-Z lowered (or a-z raised); all other bytes unchanged.
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);

// True when both have the same length and are equal byte for byte after raising case.
bool compareNoCase(std::string_view a, std::string_view b);

// Case-insensitive equality (enum names).
struct CaseInsensitiveCompare {
    bool operator()(std::string_view a, std::string_view b) const { return compareNoCase(a, b); }
};

// Byte-wise lexicographic order after lowering case; a proper prefix sorts first.
// Transparent, so a map keyed by std::string can be searched with a string_view.
struct CaseInsensitiveLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

// Hash that agrees with CaseInsensitiveCompare: the standard string hash of toLower(text).
struct CaseInsensitiveHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const;
};

// True when text begins with prefix (bytes); an empty prefix always matches.
bool startsWith(std::string_view text, std::string_view prefix);

// A copy without leading and trailing white space (space, \t, \n, \v, \f, \r).
std::string trim(std::string_view text);

// Splits at every single space outside double quotes. The quotes stay in the pieces; two
// spaces in a row give an empty piece, a trailing space an empty last piece, and empty input
// one empty piece.
std::vector<std::string> splitQuotedStrings(std::string_view text);

// UTF-16 to UTF-8 and back without validation: malformed sequences are converted as far as
// they go, never rejected. As in the path parsers, every wchar_t is one UTF-16 code unit.
// A surrogate without its partner is written as its own code point; a multi-byte UTF-8
// sequence cut off by the end of the text is dropped.
std::string narrow(std::wstring_view wide);
std::wstring widen(std::string_view text);

// One byte drawn uniformly from 0..255 by a Mersenne Twister seeded from /dev/urandom.
// Throws std::runtime_error (from std::random_device) if the device cannot be read.
std::uint8_t randomByte();

// n random bytes as 2 x n lower-case hexadecimal digits.
std::string generateHex(std::size_t n);

// 16 random bytes as 32 lower-case hexadecimal digits.
std::string createHexId();

// True when p has at least as many components as prefix and starts with prefix's
// components (byte comparison). Roots are not compared.
bool pathHasPrefix(const velmora::filesystem::path& p, const velmora::filesystem::path& prefix);

}  // namespace util
