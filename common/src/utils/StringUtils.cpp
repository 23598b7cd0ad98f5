/*
 * Text helpers that work on bytes and ignore the locale: ASCII case folding and comparison,
 * trimming, splitting at spaces outside quotes, conversion between UTF-8 and wide strings, random
 * hex strings and a prefix test on path components. Case-insensitive ordering and hashing share
 * one lower-case folding. The wide side uses UTF-16 surrogate pairs, which widen writes and narrow
 * joins again. The functions keep no state between calls and return new strings rather than views
 * of their input.
 */
#include "utils/StringUtils.h"

#include <algorithm>
#include <functional>
#include <random>

#include "filesystem/path.h"

namespace util {

namespace {

// ASCII-only case mapping: unlike the C functions it is defined for every byte value
// (char may be signed) and does not depend on the process locale.
constexpr char lowerByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char upperByte(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string toLower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lowerByte);
    return out;
}

std::string toUpper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), upperByte);
    return out;
}

// Folding keeps the length, so strings of different size cannot match. Bytes outside ASCII must be
// identical.
bool compareNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upperByte(a[i]) != upperByte(b[i])) return false;
    }
    return true;
}

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Compared as unsigned, so bytes from 0x80 up sort after ASCII even where char is signed.
        // Folding to lower case also fixes where '_' (0x5F) goes: before the letters, not after
        // them.
        const auto ca = static_cast<unsigned char>(lowerByte(a[i]));
        const auto cb = static_cast<unsigned char>(lowerByte(b[i]));
        if (ca != cb) return ca < cb;
    }
    return a.size() < b.size();
}

// Hashes the folded copy, so strings differing only in ASCII case get the same hash, as an
// unordered container needs when its equality ignores case.
std::size_t CaseInsensitiveHash::operator()(std::string_view text) const {
    return std::hash<std::string>{}(toLower(text));
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string trim(std::string_view text) {
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && isSpace(text[first])) ++first;
    while (last > first && isSpace(text[last - 1])) --last;
    // For text of nothing but white space first has reached last, and the result is empty.
    return std::string(text.substr(first, last - first));
}

std::vector<std::string> splitQuotedStrings(std::string_view text) {
    // Starts with one piece, so empty text gives one empty string. Quotes stay in the pieces, and
    // each unquoted space splits: two in a row leave an empty piece between them. After an
    // unclosed quote the rest is one piece.
    std::vector<std::string> pieces(1);
    bool quoted = false;
    for (char c : text) {
        if (c == '"') quoted = !quoted;
        if (c == ' ' && !quoted) {
            pieces.emplace_back();
        } else {
            pieces.back().push_back(c);
        }
    }
    return pieces;
}

namespace {

// Each following byte carries six bits under the marker 0x80, and the lead byte holds what is
// left. 0x20AC becomes E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | ((cp >> 18) & 0x07)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool isLeadSurrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isTrailSurrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string narrow(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        std::uint32_t cp = static_cast<std::uint32_t>(wide[i]);
        if (isLeadSurrogate(cp) && i + 1 < wide.size() && isTrailSurrogate(static_cast<std::uint32_t>(wide[i + 1]))) {
            // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. A surrogate without its partner is passed on as it is and becomes three
            // bytes.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(wide[i + 1]) - 0xDC00);
            ++i;
        }
        appendUtf8(out, cp);
    }
    return out;
}

std::wstring widen(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        // Bytes below 0xC0 and from 0xF8 up match none of the branches and become one wide
        // character of the same value.
        std::uint32_t cp = lead;
        if (lead >= 0xF0 && lead < 0xF8) {
            length = 4;
            cp = lead & 0x07;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            length = 3;
            cp = lead & 0x0F;
        } else if (lead >= 0xC0 && lead < 0xE0) {
            length = 2;
            cp = lead & 0x1F;
        }
        if (i + length > text.size()) break;  // cut-off sequence at the end
        for (std::size_t k = 1; k < length; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        i += length;
        if (cp > 0xFFFF) {
            // The reverse of the joining in narrow: 0x1F600 leaves 0xF600, whose upper ten bits
            // give D83D and lower ten DE00. This happens even where wchar_t could hold the value
            // whole.
            cp -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + ((cp >> 10) & 0x3FF)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(cp));
        }
    }
    return out;
}

std::uint8_t randomByte() {
    std::random_device device("/dev/urandom");
    std::mt19937 generator(static_cast<std::mt19937::result_type>(device()));
    // The distribution runs over int because the standard does not allow it on 8-bit types; the
    // range makes the cast lossless.
    std::uniform_int_distribution<int> distribution(0, 255);
    return static_cast<std::uint8_t>(distribution(generator));
}

// n counts random bytes, not digits: the result has 2 * n characters, so createHexId returns 32.
std::string generateHex(std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t byte = randomByte();
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0F]);
    }
    return out;
}

std::string createHexId() { return generateHex(16); }

bool pathHasPrefix(const velmora::filesystem::path& p, const velmora::filesystem::path& prefix) {
    const auto& components = p.components;
    const auto& prefixComponents = prefix.components;
    // Needed before std::equal, which would otherwise read past the end of components. Whole
    // components are compared, so a, bc does not start with a, b; a prefix without components
    // matches every path.
    if (components.size() < prefixComponents.size()) return false;
    return std::equal(prefixComponents.begin(), prefixComponents.end(), components.begin());
}

}  // namespace util
