// Hexadecimal text of keys, signatures and digests, as the signed-release documents write it.
//
// Threads: plain functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace signing {

// Exactly `digits` characters, each 0-9 or a-f (digests and ids are compared as text, so
// only the lower-case form is accepted where a document names them).
bool isLowerHex(std::string_view text, std::size_t digits);

// `text` of exactly 2 x `size` hex digits (either case) into `out`; false (out untouched
// or partly written) otherwise.
bool decodeHex(std::string_view text, unsigned char* out, std::size_t size);

// Lower-case hex of a byte range.
std::string toHex(const unsigned char* data, std::size_t size);

}  // namespace signing
