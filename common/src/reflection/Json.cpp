/*
 * Converts registered C++ objects to jsoncpp values and back, and JSON text to values and back.
 * The public functions hand an object and its TypeInfo to pattern::visit, which picks the matching
 * overload of a writer or reader visitor; those overloads call serialize or deserialize again for
 * nested parts, so the recursion follows the type description. Reading reports mismatches as
 * messages in a ParseContext, keyed by a path such as ".items[2].name", and carries on, so one
 * pass can collect several. Text passes through jsoncpp first and then through a stricter scan,
 * which relies on jsoncpp having accepted it.
 */
#include "reflection/Json.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <type_traits>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>

namespace reflection::json {

// ---- ParseContext --------------------------------------------------------------------------

ParseContext::ParseContext(LocationFunction location, ErrorSet& errors)
    : locationResolved_(true), locationFunction_(std::move(location)), errors_(&errors) {
    // A root has no parent to ask, so its location is computed at once; without a function it
    // stays the empty string.
    if (locationFunction_)
        location_ = locationFunction_();
}

// A child writes into the same error set as its parent. It keeps a plain pointer to the parent,
// which must therefore outlive it; the readers below create children on the stack inside the
// parent's scope.
ParseContext::ParseContext(LocationFunction suffix, ParseContext& parent)
    : locationFunction_(std::move(suffix)), parent_(&parent), errors_(parent.errors_) {}

// The location still continues the parent's, but errors go to the given set, which is what lets a
// staging context hold them back.
ParseContext::ParseContext(LocationFunction suffix, ParseContext& parent, ErrorSet& errors)
    : locationFunction_(std::move(suffix)), parent_(&parent), errors_(&errors) {}

// The path is built only here, when there is something to report, so a read without errors never
// pays for joining location strings.
void ParseContext::storeError(const std::string& message) {
    errors_->emplace(getFullLocation(), message);
}

// Asks the parent for its path, appends the own suffix and caches the result. With a parent at
// ".items" and the suffix "[2]" it gives ".items[2]". The suffix functions may refer to locals of
// the reading loop, so the first call has to come while those are still alive.
const std::string& ParseContext::getFullLocation() {
    if (!locationResolved_) {
        // This assigns rather than appends, so the suffix is added to a fresh copy of the parent's
        // path.
        location_ = parent_ ? parent_->getFullLocation() : std::string();
        if (locationFunction_)
            location_ += locationFunction_();
        locationResolved_ = true;
    }
    return location_;
}

// Goes to the set the parent itself writes to, which may again be a staging one; nested arrays
// thus hand their errors up level by level. Without a parent nothing happens.
void ParseContext::insertAllToParent(const ErrorSet& errors) {
    if (parent_)
        parent_->errors_->insert(errors.begin(), errors.end());
}

ParseRootContext::ParseRootContext(LocationFunction location) : ParseContext(std::move(location), ownedErrors) {}

// The lambda owns the moved string, so the caller's string need not live on.
ParseRootContext::ParseRootContext(std::string location)
    : ParseContext([location = std::move(location)] { return location; }, ownedErrors) {}

// The base constructor used here only stores the address of ownedErrors and does not look into it.
ParseStagingContext::ParseStagingContext(LocationFunction suffix, ParseContext& parent)
    : ParseContext(std::move(suffix), parent, ownedErrors) {}

// Errors reach the parent only through this call; readers make it once, after their last element.
// The locations are already complete paths, so they need no rework on the way up.
void ParseStagingContext::pushToParent() {
    insertAllToParent(ownedErrors);
}

namespace {

// Goes by the stored type, so a bool or a string that holds digits is not a number.
bool isNumber(const Json::Value& value) {
    const Json::ValueType type = value.type();
    return type == Json::intValue || type == Json::uintValue || type == Json::realValue;
}

std::string indexSuffix(std::size_t index) {
    return "[" + std::to_string(index) + "]";
}

// ---- Writing -------------------------------------------------------------------------------

struct ToJson {
    // Starts as null, and an overload that assigns nothing leaves it so; structs and maps take a
    // null as "leave this member out".
    Json::Value result;

    // Needed beside the integral template: bool is an integral type too and would otherwise be
    // written as the number 0 or 1.
    void operator()(bool& v) { result = v; }
    template <class T>
        requires std::is_integral_v<T>
    void operator()(T& v) {
        // Json::Value has a constructor for each of its integer types, and the casts pick one by
        // width and sign. An int16_t of -5 goes through Int, while a uint64_t goes through UInt64
        // so that values from 2^63 up stay positive.
        if constexpr (std::is_signed_v<T> && sizeof(T) <= sizeof(Json::Int))
            result = static_cast<Json::Int>(v);
        else if constexpr (std::is_signed_v<T>)
            result = static_cast<Json::Int64>(v);
        else if constexpr (sizeof(T) <= sizeof(Json::UInt))
            result = static_cast<Json::UInt>(v);
        else
            result = static_cast<Json::UInt64>(v);
    }
    // Widening is exact, so 0.1f appears in the text as about 0.10000000149 and not as 0.1.
    void operator()(float& v) { result = static_cast<double>(v); }
    void operator()(double& v) { result = v; }
    void operator()(std::string& v) { result = v; }
    void operator()(OtherPrimitive) {}

    void operator()(EnumAccessor e) { result = std::string(e.toString()); }

    // An empty optional leaves the result null: as a struct field it disappears, as an array
    // element it is written as null and keeps its place.
    void operator()(OptionalAccessor o) {
        if (o)
            result = serialize(o.heldType(), *o);
    }

    void operator()(StructAccessor s) {
        result = Json::Value(Json::objectValue);
        // Walks from the object's own type up through its superclasses and puts all fields into
        // one flat object. Every level's offsets are added to the same address, so they must count
        // from the start of the object passed in.
        for (const StructInfo* info = &s.info(); info; info = info->superclass) {
            for (const FieldInfo& field : info->fields) {
                Json::Value member = serialize(*field.type, static_cast<const std::byte*>(s.object) + field.offset);
                if (!member.isNull())
                    result[field.name] = std::move(member);
            }
        }
    }

    void operator()(VectorAccessor v) {
        result = Json::Value(Json::arrayValue);
        const std::size_t n = v.size();
        for (std::size_t i = 0; i < n; ++i)
            result.append(serialize(v.elementType(), v[i]));
    }

    void operator()(std::vector<bool>& v) {
        result = Json::Value(Json::arrayValue);
        for (bool b : v)
            result.append(b);
    }

    // Unlike the arrays, the result is not set to an empty container first: a map without any
    // non-null element stays null, so a struct leaves the field out.
    void operator()(MapAccessor m) {
        for (std::string_view key : m.keys()) {
            const std::string k(key);
            Json::Value element = serialize(m.elementType(), m[k]);
            if (!element.isNull())
                result[k] = std::move(element);
        }
    }

    void operator()(SetAccessor s) {
        result = Json::Value(Json::arrayValue);
        for (const void* element : s.values())
            result.append(serialize(s.elementType(), element));
    }
};

// ---- Reading -------------------------------------------------------------------------------

// Aligned scratch storage for one default-constructed object of a registered type.
class TemporaryObject {
public:
    // Raw storage comes first, because the type is known only at run time and may need more than
    // the default alignment.
    explicit TemporaryObject(const TypeInfo& type)
        : type_(type), storage_(::operator new(type.size, std::align_val_t(type.alignment))) {
        // The destructor does not run for an object whose constructor threw, so the storage has to
        // be released here.
        try {
            type_.construct(storage_);
        } catch (...) {
            ::operator delete(storage_, std::align_val_t(type_.alignment));
            throw;
        }
    }
    ~TemporaryObject() {
        // The object ends before its memory is released, and the release must name the same
        // alignment as the allocation.
        type_.destroy(storage_);
        ::operator delete(storage_, std::align_val_t(type_.alignment));
    }
    // A copy would destroy the object and free the storage a second time.
    TemporaryObject(const TemporaryObject&) = delete;
    TemporaryObject& operator=(const TemporaryObject&) = delete;
    void* get() const { return storage_; }

private:
    const TypeInfo& type_;
    void* storage_;
};

// Reads one JSON value into one existing object. A scalar overload that reports an error leaves
// its target as it was, so defaults set beforehand survive. The value is not const because read
// hooks may be given it to change.
struct FromJson {
    Json::Value& value;
    ParseContext& context;

    void operator()(bool& v) {
        if (value.isBool())
            v = value.asBool();
        else
            context.storeError(ParseContext::EXPECTED_BOOL_VALUE);
    }

    template <class T>
        requires std::is_integral_v<T>
    void operator()(T& v) {
        if constexpr (std::is_signed_v<T>)
            readSigned(v);
        else
            readUnsigned(v);
    }

    template <class T>
    void readSigned(T& v) {
        // Checked before the switch, so the default branch there can only mean a real number.
        if (!isNumber(value)) {
            context.storeError(ParseContext::EXPECTED_INT_VALUE);
            return;
        }
        std::int64_t wide = 0;
        switch (value.type()) {
            case Json::intValue:
                wide = value.asInt64();
                break;
            case Json::uintValue:
                // Above 2^63 - 1 the cast below would turn the number negative, and the range
                // check at the end could then accept it.
                if (value.asUInt64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    context.storeError(ParseContext::VALUE_OUT_OF_RANGE);
                    return;
                }
                wide = static_cast<std::int64_t>(value.asUInt64());
                break;
            default: {
                // Converting a double outside the target's range is undefined behaviour, so the
                // bounds are tested before the cast and not on its result.
                const double d = value.asDouble();
                // -2^63 < d < 2^63; a NaN fails both comparisons. -2^63 itself is refused
                // here: as an integer it arrives as intValue, and the real -2^63 is also what
                // an integer literal just below the 64-bit range is rounded to.
                if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) {
                    context.storeError(ParseContext::VALUE_OUT_OF_RANGE);
                    return;
                }
                wide = static_cast<std::int64_t>(d);  // truncated toward zero
            }
        }
        // One check in 64 bits serves every width of T. For int8_t, 300 is refused and v keeps its
        // value, while 2.9 was truncated to 2 above and is accepted.
        if (wide < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            wide > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
            context.storeError(ParseContext::VALUE_OUT_OF_RANGE);
            return;
        }
        v = static_cast<T>(wide);
    }

    // Mirrors readSigned with uint64_t as the wide type. Reals are truncated as well, so 7.9 gives
    // 7.
    template <class T>
    void readUnsigned(T& v) {
        if (!isNumber(value)) {
            context.storeError(ParseContext::EXPECTED_UINT_VALUE);
            return;
        }
        std::uint64_t wide = 0;
        switch (value.type()) {
            case Json::intValue: {
                const std::int64_t s = value.asInt64();
                // A cast would turn -1 into 2^64 - 1, which the final check cannot tell from a
                // real value when T has 64 bits.
                if (s < 0) {
                    context.storeError(ParseContext::VALUE_OUT_OF_RANGE);
                    return;
                }
                wide = static_cast<std::uint64_t>(s);
                break;
            }
            case Json::uintValue:
                wide = value.asUInt64();
                break;
            default: {
                const double d = value.asDouble();
                // The test comes before truncation, so -0.5 is refused although it would truncate
                // to 0.
                if (!(d >= 0.0 && d < 18446744073709551616.0)) {  // negative, too large or NaN
                    context.storeError(ParseContext::VALUE_OUT_OF_RANGE);
                    return;
                }
                wide = static_cast<std::uint64_t>(d);
            }
        }
        if (wide > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            context.storeError(ParseContext::VALUE_OUT_OF_RANGE);
            return;
        }
        v = static_cast<T>(wide);
    }

    void operator()(float& v) {
        if (isNumber(value))
            v = static_cast<float>(value.asDouble());
        else
            context.storeError(ParseContext::EXPECTED_FLOAT_VALUE);
    }

    void operator()(double& v) {
        if (isNumber(value))
            v = value.asDouble();
        else
            context.storeError(ParseContext::EXPECTED_DOUBLE_VALUE);
    }

    void operator()(std::string& v) {
        if (value.isString())
            v = value.asString();
        else
            context.storeError(ParseContext::EXPECTED_STRING_VALUE);
    }

    void operator()(OtherPrimitive) {}

    void operator()(EnumAccessor e) {
        const char* begin = nullptr;
        const char* end = nullptr;
        // getString yields a pointer range into the value, so the name is compared without a copy
        // and with its full length, an embedded NUL included.
        if (!value.isString() || !value.getString(&begin, &end)) {
            context.storeError(ParseContext::EXPECTED_ENUM_VALUE);
            return;
        }
        if (!e.fromString(std::string_view(begin, static_cast<std::size_t>(end - begin))))
            context.storeError(ParseContext::INVALID_ENUM_VALUE);
    }

    // Null empties the optional. Anything else is read into the value already held, so members
    // that the JSON does not mention keep their contents; an empty optional gets a new value
    // first, and stays filled even if reading it then fails.
    void operator()(OptionalAccessor o) {
        if (value.isNull()) {
            o = std::nullopt;
            return;
        }
        void* held = o ? *o : o.emplace();
        deserialize(o.heldType(), held, value, context);
    }

    void operator()(StructAccessor s) {
        // The hooks run before any look at the value's type, so what they leave behind is what
        // decides between the string form, the object form and an error.
        const StructInfo& info = s.info();
        for (const auto& hook : info.readHooks)
            hook(value);
        // A type with a string form accepts either a string or an object; without that function a
        // string falls through to EXPECTED_OBJECT.
        if (value.isString() && info.fromStringFunction) {
            info.fromStringFunction(s.object, value.asString());
            return;
        }
        if (!value.isObject()) {
            context.storeError(ParseContext::EXPECTED_OBJECT);
            return;
        }

        // Members read without error, per JSON name of the field found; a name counted twice
        // was given twice (also when a derived member and a base member share the name).
        std::vector<std::pair<const std::string*, unsigned>> counts;
        // Driven by the keys in the JSON, not by the fields: an unknown key is an error, but a
        // field without a key is not reported and keeps its value.
        for (auto it = value.begin(); it != value.end(); ++it) {
            const char* keyEnd = nullptr;
            // Taking both ends of the name keeps a key with an embedded NUL whole; it is then
            // looked up as it stands and not cut short.
            const char* keyBegin = it.memberName(&keyEnd);
            const std::string_view key(keyBegin, static_cast<std::size_t>(keyEnd - keyBegin));
            ParseContext member([key] { return "." + std::string(key); }, context);
            if (key.empty()) {
                member.storeError(ParseContext::EXPECTED_STRING_KEY);
                continue;
            }
            const FieldInfo* field = nullptr;
            // The most derived level is searched first and the search stops at the first hit, so a
            // derived field hides a base field of the same name.
            for (const StructInfo* level = &info; level && !field; level = level->superclass) {
                auto found = level->names.find(key);
                if (found != level->names.end() && !found->second.empty())
                    field = &level->fields[found->second.front().index];
            }
            if (!field) {
                member.storeError(ParseContext::UNKNOWN_KEY);
                continue;
            }
            deserialize(*field->type, static_cast<std::byte*>(s.object) + field->offset, *it, member);
            if (member.hasErrors())
                continue;
            auto counted =
                std::find_if(counts.begin(), counts.end(), [field](const auto& c) { return *c.first == field->name; });
            if (counted == counts.end())
                counts.emplace_back(&field->name, 1u);
            else
                ++counted->second;
        }
        // Equal keys are already refused when text is parsed, so this catches different keys that
        // lead to one field name. If two keys both lead to the field "size", both are read into
        // it, its count reaches 2 and the error is stored at ".size".
        for (const auto& counted : counts) {
            if (counted.second > 1) {
                const std::string* name = counted.first;
                ParseContext at([name] { return "." + *name; }, context);
                at.storeError(ParseContext::MULTIPLE_VALUES);
            }
        }
    }

    // An array read element by element: `prepare(n)` once the array's size n is known, then
    // `readElement(i, element)` for each, with every element's errors handed up together.
    template <typename Prepare, typename ReadElement>
    void readArray(Prepare prepare, ReadElement readElement) {
        if (!value.isArray()) {
            context.storeError(ParseContext::EXPECTED_ARRAY);
            return;
        }
        // The null suffix adds nothing to the path, so elements are still located directly under
        // the array, as in ".items[2]".
        ParseStagingContext staging(nullptr, context);
        const Json::ArrayIndex n = value.size();
        // Runs after the type check, so a value that is not an array leaves the container
        // untouched, and before the loop, since readElement may need the slots to exist.
        prepare(n);
        for (Json::ArrayIndex i = 0; i < n; ++i) {
            ParseContext element([i] { return indexSuffix(i); }, staging);
            readElement(i, element);
        }
        if (staging.hasErrors())
            staging.pushToParent();
    }

    void operator()(VectorAccessor v) {
        // Resizing keeps existing elements, and each is read in place: a struct element keeps
        // members that its JSON omits. Going from three elements to two drops the last. The size
        // does not change again during the loop, so the element addresses stay valid.
        readArray([&](Json::ArrayIndex n) { v.resize(n); },
                  [&](Json::ArrayIndex i, ParseContext& element) {
                      deserialize(v.elementType(), v[i], value[i], element);
                  });
    }

    void operator()(std::vector<bool>& v) {
        readArray([&](Json::ArrayIndex n) { v.resize(n); },
                  [&](Json::ArrayIndex i, ParseContext& element) {
                      // The elements of vector<bool> are packed bits without an address, so a
                      // local bool stands in. It starts with the old bit, which is therefore
                      // written back unchanged when the JSON value is not a bool.
                      bool b = v[i];
                      FromJson{value[i], element}(b);
                      v[i] = b;
                  });
    }

    void operator()(MapAccessor m) {
        if (!value.isObject()) {
            context.storeError(ParseContext::EXPECTED_OBJECT);
            return;
        }
        // The map is not cleared here, so keys it held before that the JSON lacks remain.
        ParseStagingContext staging(nullptr, context);
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string key = it.name();
            ParseContext element([k = &key] { return "[" + *k + "]"; }, staging);
            // The entry is made first and then read in place, so a key whose value fails to read
            // is still in the map afterwards.
            deserialize(m.elementType(), m.emplace(key), *it, element);
        }
        if (staging.hasErrors())
            staging.pushToParent();
    }

    void operator()(SetAccessor s) {
        // Old elements are dropped, but only once the value is known to be an array.
        readArray([&](Json::ArrayIndex) { s.clear(); },
                  [&](Json::ArrayIndex i, ParseContext& element) {
                      // A set places an element by its value, so the value has to be complete
                      // before insertion; it is read into a temporary first. That temporary is
                      // destroyed at the end of each step, so insert must take the value out of
                      // it.
                      TemporaryObject temporary(s.elementType());
                      deserialize(s.elementType(), temporary.get(), value[i], element);
                      s.insert(temporary.get());
                  });
    }
};

// ---- Strict syntax -------------------------------------------------------------------------

// jsoncpp accepts a few texts that are not JSON even with comments, trailing commas and
// trailing text switched off: numbers such as "+1", "01", "2." or ".5", raw control
// characters inside strings, a NUL after the value, a comment between the members of an
// object and a byte-order mark before the value. This scan finds those in a text jsoncpp
// has accepted; its messages take the form of jsoncpp's own.
std::string errorAt(std::string_view text, std::size_t offset, std::string_view message) {
    std::size_t line = 1;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    return "* Line " + std::to_string(line) + ", Column " + std::to_string(offset - lineStart + 1) +
           "\n  Syntax error: " + std::string(message) + "\n";
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// number = [ "-" ] ( "0" / 1-9 *DIGIT ) [ "." 1*DIGIT ] [ ( "e" / "E" ) [ "+" / "-" ] 1*DIGIT ]
bool isJsonNumber(std::string_view n) {
    std::size_t i = 0;
    if (i < n.size() && n[i] == '-')
        ++i;
    if (i >= n.size() || !isDigit(n[i]))
        return false;
    // A leading zero must stand alone: for "01" the scan stops after the 0, and the comparison of
    // i with the size at the end refuses the rest.
    if (n[i] == '0')
        ++i;
    else
        while (i < n.size() && isDigit(n[i]))
            ++i;
    if (i < n.size() && n[i] == '.') {
        // A point needs a digit after it, which refuses "2."; ".5" has already failed at the check
        // for a first digit.
        ++i;
        if (i >= n.size() || !isDigit(n[i]))
            return false;
        while (i < n.size() && isDigit(n[i]))
            ++i;
    }
    if (i < n.size() && (n[i] == 'e' || n[i] == 'E')) {
        ++i;
        if (i < n.size() && (n[i] == '+' || n[i] == '-'))
            ++i;
        if (i >= n.size() || !isDigit(n[i]))
            return false;
        while (i < n.size() && isDigit(n[i]))
            ++i;
    }
    return i == n.size();
}

// Each pass of the loop takes a whole string, a whole number or one other character. Brackets,
// commas and words such as true are not checked, since jsoncpp has accepted the structure by then.
// Returns the first error found, or nothing.
std::optional<std::string> strictSyntaxError(std::string_view text) {
    const auto isNumberChar = [](char c) { return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            // Strings are consumed whole, so digits, slashes and non-ASCII characters inside them
            // never reach the branches below.
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (static_cast<unsigned char>(text[i]) < 0x20)
                    return errorAt(text, i, "control character in string.");
                if (text[i] == '\\')
                    ++i;  // the escaped character, a quote included
            }
            ++i;
        } else if (isDigit(c) || c == '-' || c == '+' || c == '.') {
            // The run is taken greedily and judged as one piece, so "1-2" fails as a whole. The
            // letter e continues a run but cannot start one; otherwise the last letter of "true"
            // would be taken for a number.
            const std::size_t start = i;
            while (i < text.size() && isNumberChar(text[i]))
                ++i;
            if (!isJsonNumber(text.substr(start, i - start)))
                return errorAt(text, start, "malformed number.");
        } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            return errorAt(text, i, "control character outside a string.");
        } else if (c == '/') {
            return errorAt(text, i, "comments are not allowed.");
        } else if (static_cast<unsigned char>(c) >= 0x80) {
            // A byte-order mark, or any other character that only a string may hold.
            return errorAt(text, i, "character outside a string.");
        } else {
            ++i;
        }
    }
    return std::nullopt;
}

// One builder per call: cheap next to the parse, and nothing is shared between threads.
std::unique_ptr<Json::CharReader> newReader() {
    Json::CharReaderBuilder builder;
    // jsoncpp's defaults otherwise, its nesting limit included.
    builder["rejectDupKeys"] = true;
    builder["allowComments"] = false;
    builder["allowTrailingCommas"] = false;
    // Without this, jsoncpp would stop after the first value and ignore text behind it, as in "{}
    // x".
    builder["failIfExtra"] = true;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

}  // namespace

// The type must describe the object exactly, since the visitors reach its memory through the sizes
// and offsets recorded there.
Json::Value serialize(const TypeInfo& type, const void* object) {
    ToJson writer;
    // The writer only reads the object.
    pattern::visit(writer, const_cast<void*>(object), type);
    // The result is a member of a local, which a return would copy; the explicit move avoids
    // copying the whole tree.
    return std::move(writer.result);
}

void deserialize(const TypeInfo& type, void* object, Json::Value& value, ParseContext& context) {
    pattern::visit(FromJson{value, context}, object, type);
}

// Failure shows in the context and not in the returned value: the text "null" also gives a null
// value, and after a refused parse the value is whatever the parser had built.
Json::Value valueFromString(std::string_view text, ParseContext& context) {
    Json::Value value;
    std::string errors;
    bool parsed = false;
    try {
        // The reader gets both ends of the text, so the view need not end in a NUL.
        const std::unique_ptr<Json::CharReader> reader = newReader();
        parsed = reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    } catch (const std::exception& e) {
        // jsoncpp throws when the nesting limit is exceeded.
        context.storeError(e.what());
        return Json::Value();
    }
    if (!parsed) {
        context.storeError(errors);
        return value;
    }
    if (std::optional<std::string> error = strictSyntaxError(text)) {
        context.storeError(*error);
        return Json::Value();
    }
    return value;
}

// Deserialization runs even after a syntax error, so the context may then hold a type error as
// well, and the object may have changed. Check the context before using the object.
void fromString(void* object, const TypeInfo& type, std::string_view text, ParseContext& context) {
    Json::Value value = valueFromString(text, context);
    deserialize(type, object, value, context);
}

std::string toText(const Json::Value& value, bool indented) {
    Json::StreamWriterBuilder builder;
    // An empty indentation makes jsoncpp write everything on one line.
    builder["indentation"] = indented ? "  " : "";
    builder["emitUTF8"] = true;
    builder["commentStyle"] = "None";
    builder["enableYAMLCompatibility"] = false;
    // Keeps nulls inside arrays visible: [null,1] is not shortened to [,1], which would not be
    // JSON.
    builder["dropNullPlaceholders"] = false;
    std::ostringstream out;
    std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    // Only a null at the top becomes {}, the form an empty map needs to be read back as an object;
    // nulls deeper inside are written as null.
    writer->write(value.isNull() ? Json::Value(Json::objectValue) : value, &out);
    return out.str();
}

}  // namespace reflection::json
