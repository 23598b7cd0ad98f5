// JSON binding: reads and writes any registered type (reflection/Reflection.h) from and to a
// jsoncpp Json::Value, driven by the type descriptions alone.
//
// Reading never throws for bad input and never stops at the first problem: every mismatch is
// recorded as a (location, message) pair in the error set of the ParseContext tree, reading
// goes on with the next member or element, and the caller decides what to do with a partly
// read object (normally: check hasErrors() on the root and reject the document).
//
//     Release release;
//     reflection::json::ParseRootContext context("ProductManifest.json");
//     reflection::json::fromString(release, text, context);
//     if (context.hasErrors())
//         for (const auto& [location, message] : context.getErrors()) ...
//
// Writing: serialize(value) gives a Json::Value; toText turns it into the text the documents
// are written (and signed) in.
//
// Text is parsed as strict JSON (no comments, no trailing commas, nothing after the value,
// numbers as the JSON grammar writes them, no raw control characters in strings), with a key
// repeated in one object rejected, and with jsoncpp's nesting limit, so deeply nested input is
// an error and never exhausts the stack.
//
// Ownership: a ParseRootContext or ParseStagingContext owns its error set; every other context
// writes into a set it does not own and must not outlive that set or its parent.
//
// Threads: a context tree and its error set belong to one reading call on one thread. Reading
// and writing only read the shared type descriptions, so any number of threads may read or
// write different documents at once.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <json/value.h>

#include "reflection/Reflection.h"

namespace reflection::json {

// One node per nesting level of the document being read. Not copyable: children point at
// their parents, so a context must outlive the children made from it.
class ParseContext {
public:
    using Error = std::pair<std::string, std::string>;  // (location, message)
    using ErrorSet = std::set<Error>;                    // by location, then message; no duplicates
    using LocationFunction = std::function<std::string()>;

    static inline const std::string UNKNOWN_KEY = "Unknown key";
    static inline const std::string MULTIPLE_VALUES = "Field has multiple values";
    static inline const std::string EXPECTED_STRING_KEY = "Invalid component entry key, expected string";
    static inline const std::string EXPECTED_UINT_VALUE = "Expected non-negative integer";
    static inline const std::string EXPECTED_INT_VALUE = "Expected integer";
    static inline const std::string EXPECTED_FLOAT_VALUE = "Expected floating-point number";
    static inline const std::string EXPECTED_DOUBLE_VALUE = "Expected double-precision floating-point number";
    static inline const std::string EXPECTED_STRING_VALUE = "Expected string value";
    static inline const std::string EXPECTED_BOOL_VALUE = "Expected boolean value";
    static inline const std::string EXPECTED_ENUM_VALUE = "Expected enum name";
    static inline const std::string VALUE_OUT_OF_RANGE = "Value out of range";
    static inline const std::string EXPECTED_OBJECT = "Expected object";
    static inline const std::string EXPECTED_ARRAY = "Expected array";
    static inline const std::string CANT_CREATE_COMPONENT = "Can't create component of this type";
    static inline const std::string CANT_UPDATE_COMPONENT = "Can't update component of this type";
    static inline const std::string INVALID_ENUM_VALUE = "Invalid enum value";

    // A resolved root writing into `errors`; `location` is called once, right here.
    ParseContext(LocationFunction location, ErrorSet& errors);
    // A child writing into the parent's set; `suffix` gives this level's part of the location.
    ParseContext(LocationFunction suffix, ParseContext& parent);
    // A child writing into `errors`.
    ParseContext(LocationFunction suffix, ParseContext& parent, ErrorSet& errors);

    ParseContext(const ParseContext&) = delete;
    ParseContext& operator=(const ParseContext&) = delete;
    virtual ~ParseContext() = default;

    // Inserts (getFullLocation(), message) into the set.
    void storeError(const std::string& message);
    // The root's location followed by the suffixes of every level down to this one; computed
    // once and cached.
    const std::string& getFullLocation();
    // Whether the set this context writes into holds any error (recorded anywhere).
    bool hasErrors() const { return !errors_->empty(); }
    const ErrorSet& getErrors() const { return *errors_; }
    // Copies every pair of `errors` into the parent's set (no-op for a root).
    void insertAllToParent(const ErrorSet& errors);

    ParseContext* parent() const { return parent_; }

private:
    bool locationResolved_ = false;
    std::string location_;
    LocationFunction locationFunction_;
    ParseContext* parent_ = nullptr;
    ErrorSet* errors_ = nullptr;
};

namespace detail {
struct OwnedErrors {
    ParseContext::ErrorSet ownedErrors;
};
}  // namespace detail

// The root of a reading: resolved at construction, owns its error set.
class ParseRootContext : private detail::OwnedErrors, public ParseContext {
public:
    explicit ParseRootContext(LocationFunction location);
    explicit ParseRootContext(std::string location);
    explicit ParseRootContext(const char* location) : ParseRootContext(std::string(location)) {}
};

// A child with its own error set, copied to the parent's set by pushToParent().
class ParseStagingContext : private detail::OwnedErrors, public ParseContext {
public:
    ParseStagingContext(LocationFunction suffix, ParseContext& parent);
    void pushToParent();
};

// Writes the object described by `type` at `object`.
Json::Value serialize(const TypeInfo& type, const void* object);

// Reads `value` into the existing object (members absent from the JSON keep their values).
// The value is modifiable because a struct's read hooks may rewrite it.
void deserialize(const TypeInfo& type, void* object, Json::Value& value, ParseContext& context);

// Parses text; on failure stores the parser's error text on `context` and returns what the
// parser produced (normally null). Never throws.
Json::Value valueFromString(std::string_view text, ParseContext& context);

// valueFromString, then deserialize of the result, even after a parse error (a null value read
// into a struct then adds "Expected object").
void fromString(void* object, const TypeInfo& type, std::string_view text, ParseContext& context);

// The text of a written document: UTF-8 as it is, keys in byte order, no comments; two-space
// indentation when `indented`, else all on one line without blanks. No final line feed. A null
// value (what serialize makes of an empty map or list) is written as {}. The same value always
// gives the same bytes: signatures are made over them.
std::string toText(const Json::Value& value, bool indented);

// Typed forms of the above.
template <class T>
Json::Value serialize(const T& object) {
    return serialize(getTypeInfo<T>(), &object);
}

template <class T>
void deserialize(T& object, Json::Value& value, ParseContext& context) {
    deserialize(getTypeInfo<T>(), &object, value, context);
}

template <class T>
void fromString(T& object, std::string_view text, ParseContext& context) {
    fromString(&object, getTypeInfo<T>(), text, context);
}

}  // namespace reflection::json
