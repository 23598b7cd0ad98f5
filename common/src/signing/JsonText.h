// Internal to the signing library: the one way its documents become text.
//
// Threads: any thread.
#pragma once

#include <string>

#include <json/value.h>

namespace signing::detail {

// UTF-8 as it is, keys in byte order, no comments; two-space indentation when `indented`,
// else all on one line without blanks. No final line feed. A null value (what the binding
// makes of an empty map) is written as {}. The same value always gives the same bytes.
std::string jsonText(const Json::Value& value, bool indented);

}  // namespace signing::detail
