/*
 * Converts between raw bytes and their hexadecimal text; decoding takes either letter case,
 * encoding writes lower case.
 */
#include "signing/Hex.h"

namespace signing {

namespace {

// The value 0 to 15 of one digit; -1 marks any other character, which decodeHex turns into a
// refusal.
int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool isLowerHex(std::string_view text, std::size_t digits) {
    if (text.size() != digits) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool decodeHex(std::string_view text, unsigned char* out, std::size_t size) {
    // An exact length keeps the reads at 2 * i + 1 inside `text`.
    if (text.size() != 2 * size) return false;
    for (std::size_t i = 0; i < size; ++i) {
        const int high = digitValue(text[2 * i]);
        const int low = digitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        // The first digit is the high half: "3f" gives 3 << 4 | 15 = 63.
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

std::string toHex(const unsigned char* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(2 * size, '0');
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = digits[data[i] >> 4];
        text[2 * i + 1] = digits[data[i] & 0xF];
    }
    return text;
}

}  // namespace signing
