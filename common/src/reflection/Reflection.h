// Run-time type registry: one description (TypeInfo) per type that appears in a JSON
// document of the program, so the JSON binding (reflection/Json.h) can read and write any
// document from the descriptions alone, without per-type code.
//
// Ownership: every description is a function-local static, created on first use (lookup of
// the type) and destroyed at process exit. Nothing here is ever freed earlier, so pointers to
// descriptions stay valid for the life of the process.
//
// Threads: registration is one-time and safe when several threads first use a type at once
// (one registry-wide recursive mutex guards filling the descriptions; a type becomes visible
// only once it and everything reachable from it is complete). After that, descriptions are
// read without locks by any thread.
//
// ---------------------------------------------------------------------------------------
// Declaring a reflected struct: plain members, then one line naming the members to reflect.
// The JSON key of a member is its C++ name.
//
//     namespace ferry {
//     struct Downloadable {
//         std::string sha1;
//         std::uint64_t size = 0;
//         std::string url;
//
//         REFLECTED_FIELDS(sha1, size, url)
//     };
//     }
//
// The struct stays an aggregate (Downloadable{"abc", 5, "https://..."} still works), and the
// members are ordinary members (no wrappers). Any type of the list below may be a member;
// members not named in REFLECTED_FIELDS are neither read nor written. A reflected struct must
// be default-constructible (a struct with its own constructors adds `S() = default;`),
// copyable and movable.
//
// When a key differs from the member name, or a field needs a modifier, a superclass, a read
// hook or a string form, write the function that REFLECTED_FIELDS generates by hand:
//
//     struct Entry : Base {
//         std::string hash;
//         std::optional<std::string> target;
//
//         static void reflect(reflection::StructBuilder<Entry>& r) {
//             r.field("SHA1", &Entry::hash);
//             r.field("target", &Entry::target, reflection::modifiers::addAliasName("link"));
//             r.superclass<Base>();                      // Base is reflected itself
//             r.readHook([](Json::Value& v) { ... });    // rewrites the value before reading
//             r.fromString([](Entry& e, const std::string& text) { e.hash = text; });
//         }
//     };
//
// Declaring a reflected enum (namespace scope; names are the enumerator texts up to the first
// blank or "="; initialisers may refer to earlier enumerators):
//
//     REFLECTED_ENUM(SourceType, std::uint32_t, File = 0, Directory = 1, Link = 2)
//
// which declares `enum class SourceType : std::uint32_t { File = 0, Directory = 1, Link = 2 };`
// and the record `SourceTypeReflectionInfo` (static arrays `values` and `names`). Inside a
// struct or class use REFLECTED_NESTED_ENUM with the same arguments. An enum declared by hand
// (such as logging::Severity with logging::SeverityReflectionInfo) is reflected by a
// specialisation, at global scope and before the enum's first use in a document:
//
//     template <>
//     struct reflection::GetEnumInfo<logging::Severity>
//         : reflection::EnumInfoFrom<logging::SeverityReflectionInfo> {};
//
// where the record has static arrays `values` (enumerators) and `names` (string views).
//
//     reflection::toString(SourceType::Link)            -> "Link" ("INVALID" for no enumerator)
//     reflection::fromString("link", type)              -> true, type == SourceType::Link
//
// Member types: bool, char, signed char, unsigned char, short, unsigned short, int,
// unsigned int, long, unsigned long, long long, unsigned long long, float, double,
// std::string, reflected enums and structs, std::optional<T>, std::vector<T>,
// std::map<std::string, T> and std::set<T> of any of these. Other arithmetic types are
// accepted and skipped by the binding; any other class type is a compile-time error.
//
// Registration happens on the first lookup (getTypeInfo<T>, serialize, deserialize) and
// covers every type reachable from T. Call reflection::registerType<T>() at start-up for the
// root types of a document to do it early.
// ---------------------------------------------------------------------------------------
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "utils/StringUtils.h"

namespace Json {
class Value;
}

namespace reflection {

struct TypeInfo;
struct StructInfo;
class EnumTypeInfo;
struct OptionalTypeInfo;
struct StructTypeInfo;
struct VectorTypeInfo;
struct MapTypeInfo;
struct SetTypeInfo;

// The kinds of type; the numbers are what TypeInfoVariant stores.
enum class Kind : std::uint8_t { Primitive = 0, Enum = 1, Optional = 2, Struct = 3, Vector = 4, Map = 5, Set = 6 };

// The kind of a type and a pointer to the kind's description (null for Primitive).
struct TypeInfoVariant {
    Kind kind = Kind::Primitive;
    const void* description = nullptr;

    const EnumTypeInfo& enumInfo() const { return *static_cast<const EnumTypeInfo*>(description); }
    const OptionalTypeInfo& optionalInfo() const { return *static_cast<const OptionalTypeInfo*>(description); }
    const StructTypeInfo& structInfo() const { return *static_cast<const StructTypeInfo*>(description); }
    const VectorTypeInfo& vectorInfo() const { return *static_cast<const VectorTypeInfo*>(description); }
    const MapTypeInfo& mapInfo() const { return *static_cast<const MapTypeInfo*>(description); }
    const SetTypeInfo& setInfo() const { return *static_cast<const SetTypeInfo*>(description); }
};

// One per type; identity by address (two descriptions are the same type exactly when they
// are the same object).
struct TypeInfo {
    void (*construct)(void* storage) = nullptr;                 // default-constructs in place
    void (*destroy)(void* object) = nullptr;                    // destroys in place
    void (*copy)(void* destination, const void* source) = nullptr;  // copy-assigns
    void (*move)(void* destination, void* source) = nullptr;        // move-assigns
    TypeInfoVariant variant;
    std::uint32_t size = 0;
    std::uint32_t alignment = 0;
};

// One reflected member of a struct.
struct FieldInfo {
    std::string name;       // JSON name
    std::string aliasName;  // a second accepted JSON name; empty when none
    bool legacyNames = false;  // set by modifiers::allowLegacyNames; not consulted by the binding
    const TypeInfo* type = nullptr;
    const TypeInfo* declaredType = nullptr;  // registered equal to `type`
    std::uint32_t offset = 0;                // byte offset inside the struct
};

// One per reflected struct. Filled once at registration, read-only afterwards.
struct StructInfo {
    struct FieldEntry {
        std::uint64_t index = 0;  // position in `fields`
        bool isAlias = false;
    };

    std::vector<FieldInfo> fields;  // in registration (declaration) order
    const StructInfo* superclass = nullptr;
    // When set, a JSON string may stand for the whole struct.
    std::function<void(void* object, const std::string& text)> fromStringFunction;
    // Applied, in order, to the JSON value before the struct is read from it.
    std::vector<std::function<void(Json::Value&)>> readHooks;
    // JSON name -> fields with that name; names that differ only in letter case are one key.
    // A primary name always comes before any alias of the same text.
    std::map<std::string, std::vector<FieldEntry>, util::CaseInsensitiveLess> names;
};

struct StructTypeInfo {
    StructInfo* info = nullptr;
    const std::string& (*typeName)() = nullptr;  // the struct's name without namespaces
};

// Enumerator name and value, in declaration order.
struct EnumEntry {
    std::string_view name;
    std::int64_t value = 0;
};

class EnumTypeInfo {
public:
    virtual ~EnumTypeInfo() = default;
    virtual std::string_view name() const = 0;              // e.g. "SourceType"
    virtual const TypeInfo& underlyingTypeInfo() const = 0;  // of the underlying integer type
    virtual const std::vector<EnumEntry>& entries() const = 0;
    // The enumerator's name, or "INVALID" when no enumerator has the value.
    virtual std::string_view toString(std::int64_t value) const = 0;
    // Case-insensitive match against the names: stores the value and returns true, or
    // returns false and leaves the object unchanged.
    virtual bool fromString(void* object, std::string_view text) const = 0;
    // The value of an enum object as a 64-bit integer, and the reverse.
    virtual std::int64_t value(const void* object) const = 0;
    virtual void setValue(void* object, std::int64_t value) const = 0;
};

struct OptionalTypeInfo {
    const TypeInfo* held = nullptr;
    bool (*hasValue)(const void* optional) = nullptr;
    void* (*value)(void* optional) = nullptr;  // the held object; only when hasValue
    void (*reset)(void* optional) = nullptr;
    void* (*emplace)(void* optional) = nullptr;  // default-constructs the held object
};

struct VectorTypeInfo {
    const TypeInfo* element = nullptr;
    bool packedBool = false;  // std::vector<bool>: no element addresses, elementAt is null
    std::size_t (*size)(const void* vector) = nullptr;
    void* (*elementAt)(void* vector, std::size_t index) = nullptr;
    void (*resize)(void* vector, std::size_t count) = nullptr;
};

// Ordered maps from std::string keys.
struct MapTypeInfo {
    const TypeInfo* element = nullptr;
    void* (*valueAt)(void* map, const std::string& key) = nullptr;  // the key must be present
    void* (*emplace)(void* map, const std::string& key) = nullptr;  // inserts a default element if absent
    void (*erase)(void* map, const std::string& key) = nullptr;
    // The keys in the map's order; the views stay valid while the map is not changed.
    std::vector<std::string_view> (*keys)(const void* map) = nullptr;
};

struct SetTypeInfo {
    const TypeInfo* element = nullptr;
    std::size_t (*size)(const void* set) = nullptr;
    void (*clear)(void* set) = nullptr;
    void (*insert)(void* set, const void* element) = nullptr;  // copies the element in
    std::vector<const void*> (*values)(const void* set) = nullptr;  // in the set's order
};

// ---- Accessors: an object address with its kind description -----------------------------

struct EnumAccessor {
    void* object;
    const EnumTypeInfo* info;
    std::int64_t value() const { return info->value(object); }
    void setValue(std::int64_t v) const { info->setValue(object, v); }
    std::string_view toString() const { return info->toString(value()); }
    bool fromString(std::string_view text) const { return info->fromString(object, text); }
};

struct StructAccessor {
    void* object;
    const StructTypeInfo* type;
    const StructInfo& info() const { return *type->info; }
    bool hasFromString() const { return static_cast<bool>(type->info->fromStringFunction); }
    void fromString(const std::string& text) const { type->info->fromStringFunction(object, text); }
};

struct VectorAccessor {
    void* object;
    const VectorTypeInfo* info;
    std::size_t size() const { return info->size(object); }
    void* operator[](std::size_t index) const { return info->elementAt(object, index); }
    void resize(std::size_t count) const { info->resize(object, count); }
    const TypeInfo& elementType() const { return *info->element; }
};

struct MapAccessor {
    void* object;
    const MapTypeInfo* info;
    std::vector<std::string_view> keys() const { return info->keys(object); }
    void* emplace(const std::string& key) const { return info->emplace(object, key); }
    void* operator[](const std::string& key) const { return info->valueAt(object, key); }
    const TypeInfo& elementType() const { return *info->element; }
};

struct SetAccessor {
    void* object;
    const SetTypeInfo* info;
    std::vector<const void*> values() const { return info->values(object); }
    std::size_t size() const { return info->size(object); }
    void clear() const { info->clear(object); }
    void insert(const void* element) const { info->insert(object, element); }
    const TypeInfo& elementType() const { return *info->element; }
};

struct OptionalAccessor {
    void* object;
    const OptionalTypeInfo* info;
    explicit operator bool() const { return info->hasValue(object); }
    void* operator*() const { return info->value(object); }
    void* emplace() const { return info->emplace(object); }
    OptionalAccessor& operator=(std::nullopt_t) {
        info->reset(object);
        return *this;
    }
    const TypeInfo& heldType() const { return *info->held; }
};

// A primitive type the binding does not know (long double, wchar_t, ...).
struct OtherPrimitive {
    void* object;
    const TypeInfo* type;
};

// ---- Field modifiers ---------------------------------------------------------------------

namespace detail {
inline void noModifiers(FieldInfo&) {}

struct AliasModifier {
    std::string alias;
    void operator()(FieldInfo& field) const { field.aliasName = alias; }
};
}  // namespace detail

namespace modifiers {
inline void allowLegacyNames(FieldInfo& field) { field.legacyNames = true; }
inline detail::AliasModifier addAliasName(std::string name) { return detail::AliasModifier{std::move(name)}; }
}  // namespace modifiers

// ---- Enum reflection traits --------------------------------------------------------------

// Derive GetEnumInfo<E> from this to reflect E through a record with static `values`
// (the enumerator values, any integer or enum type) and `names` (string views).
template <class Record>
struct EnumInfoFrom {
    static constexpr bool IsEnum = true;
    using Info = Record;
};

namespace detail {
struct NotAnEnumRecord {};
NotAnEnumRecord reflectionEnumInfo_(...);  // never defined; found for every non-reflected type

template <class E, bool = std::is_enum_v<E>>
struct AdlEnumRecord {
    using type = NotAnEnumRecord;
};
template <class E>
struct AdlEnumRecord<E, true> {
    using type = decltype(reflectionEnumInfo_(std::declval<E>()));
};
}  // namespace detail

// Tells the registry whether E is a reflected enum (IsEnum) and which record describes it.
// The macros below make ADL find the record; specialise this for an enum declared by hand.
template <class E>
struct GetEnumInfo {
    using Info = typename detail::AdlEnumRecord<E>::type;
    static constexpr bool IsEnum = !std::is_same_v<Info, detail::NotAnEnumRecord>;
};

template <class E>
inline constexpr bool isReflectedEnum = GetEnumInfo<E>::IsEnum;

// ---- Registry lookups --------------------------------------------------------------------

template <class T>
const TypeInfo& getTypeInfo();

// Registers T and every type reachable from it.
template <class T>
void registerType() {
    (void)getTypeInfo<T>();
}

// Sets derived's superclass; the base's fields are then read and written with the derived
// struct (the base must lie at offset 0 of the derived struct).
void _registerSuperclass(StructInfo& derived, const StructInfo& base);

template <class T>
class StructBuilder;

template <class T>
concept ReflectedStructType = std::is_class_v<T> && requires(StructBuilder<T>& builder) { T::reflect(builder); };

namespace detail {
void addFieldInfo(StructInfo& info, FieldInfo field);
void checkBaseAtOffsetZero(const void* derived, const void* base);
}  // namespace detail

// Handed to T::reflect at registration; records the fields of T in T's StructInfo.
template <class T>
class StructBuilder {
public:
    using Struct = T;

    StructBuilder(StructInfo& info, const T& probe) : info_(info), probe_(probe) {}

    // Declares member `member` under the JSON name `name`, then applies the modifiers.
    template <class M, class... Modifiers>
    StructBuilder& field(std::string name, M T::*member, Modifiers&&... mods) {
        const auto* base = reinterpret_cast<const unsigned char*>(&probe_);
        const auto* at = reinterpret_cast<const unsigned char*>(&(probe_.*member));
        FieldInfo field;
        field.name = std::move(name);
        field.type = &getTypeInfo<M>();
        field.declaredType = field.type;
        field.offset = static_cast<std::uint32_t>(at - base);
        (std::forward<Modifiers>(mods)(field), ...);
        detail::addFieldInfo(info_, std::move(field));
        return *this;
    }

    // The base's fields are written and read after T's own.
    template <class Base>
    StructBuilder& superclass() {
        static_assert(std::is_base_of_v<Base, T> && ReflectedStructType<Base>);
        detail::checkBaseAtOffsetZero(&probe_, static_cast<const Base*>(&probe_));
        _registerSuperclass(info_, *getTypeInfo<Base>().variant.structInfo().info);
        return *this;
    }

    // Rewrites the JSON value before the struct is read from it.
    StructBuilder& readHook(std::function<void(Json::Value&)> hook) {
        info_.readHooks.push_back(std::move(hook));
        return *this;
    }

    // Lets a JSON string stand for the whole struct.
    template <class F>
    StructBuilder& fromString(F function) {
        info_.fromStringFunction = [function](void* object, const std::string& text) {
            function(*static_cast<T*>(object), text);
        };
        return *this;
    }

private:
    StructInfo& info_;
    const T& probe_;  // a default-constructed T, to measure member offsets on
};

}  // namespace reflection

// Template definitions of the registry (detail namespace); not for direct inclusion.
#include "reflection/ReflectionDetail.h"

namespace reflection {

// ---- Enum helpers --------------------------------------------------------------------------

// The enumerator's name, or "INVALID".
template <class E>
    requires isReflectedEnum<E>
std::string_view toString(E value) {
    return detail::_getEnumTypeInfo<E>().toString(
        static_cast<std::int64_t>(static_cast<std::underlying_type_t<E>>(value)));
}

// Compares text with each name in declaration order, ignoring letter case; the first match is
// stored in out and true returned. No match returns false and leaves out unchanged.
template <class E>
    requires isReflectedEnum<E>
bool fromString(std::string_view text, E& out) {
    return detail::_getEnumTypeInfo<E>().fromString(&out, text);
}

// ---- Dispatch ------------------------------------------------------------------------------

namespace pattern {

// Calls visitor with a typed reference when type is one of the known primitives, else with
// OtherPrimitive.
struct EnumeratedTypeVisitor {
    template <class V>
    static void visit(V&& visitor, void* object, const TypeInfo& type) {
        if (tryOne<bool>(visitor, object, type) || tryOne<char>(visitor, object, type) ||
            tryOne<signed char>(visitor, object, type) || tryOne<unsigned char>(visitor, object, type) ||
            tryOne<short>(visitor, object, type) || tryOne<unsigned short>(visitor, object, type) ||
            tryOne<int>(visitor, object, type) || tryOne<unsigned int>(visitor, object, type) ||
            tryOne<long>(visitor, object, type) || tryOne<unsigned long>(visitor, object, type) ||
            tryOne<long long>(visitor, object, type) || tryOne<unsigned long long>(visitor, object, type) ||
            tryOne<float>(visitor, object, type) || tryOne<double>(visitor, object, type) ||
            tryOne<std::string>(visitor, object, type))
            return;
        visitor(OtherPrimitive{object, &type});
    }

private:
    template <class P, class V>
    static bool tryOne(V& visitor, void* object, const TypeInfo& type) {
        if (&type != &getTypeInfo<P>())
            return false;
        visitor(*static_cast<P*>(object));
        return true;
    }
};

// Hands the visitor the object as the accessor of its kind: a typed reference for known
// primitives, OtherPrimitive, EnumAccessor, OptionalAccessor, StructAccessor, VectorAccessor
// (std::vector<bool>& for a boolean vector), MapAccessor or SetAccessor.
template <class V>
void visit(V&& visitor, void* object, const TypeInfo& type) {
    const TypeInfoVariant& v = type.variant;
    switch (v.kind) {
        case Kind::Primitive:
            EnumeratedTypeVisitor::visit(visitor, object, type);
            return;
        case Kind::Enum:
            visitor(EnumAccessor{object, &v.enumInfo()});
            return;
        case Kind::Optional:
            visitor(OptionalAccessor{object, &v.optionalInfo()});
            return;
        case Kind::Struct:
            visitor(StructAccessor{object, &v.structInfo()});
            return;
        case Kind::Vector:
            if (v.vectorInfo().packedBool)
                visitor(*static_cast<std::vector<bool>*>(object));
            else
                visitor(VectorAccessor{object, &v.vectorInfo()});
            return;
        case Kind::Map:
            visitor(MapAccessor{object, &v.mapInfo()});
            return;
        case Kind::Set:
            visitor(SetAccessor{object, &v.setInfo()});
            return;
    }
}

}  // namespace pattern

}  // namespace reflection

// Applies m to each argument (up to 256).
#define REFLECTION_PARENS_ ()
#define REFLECTION_EXPAND_(...) REFLECTION_EXPAND4_(REFLECTION_EXPAND4_(REFLECTION_EXPAND4_(REFLECTION_EXPAND4_(__VA_ARGS__))))
#define REFLECTION_EXPAND4_(...) REFLECTION_EXPAND3_(REFLECTION_EXPAND3_(REFLECTION_EXPAND3_(REFLECTION_EXPAND3_(__VA_ARGS__))))
#define REFLECTION_EXPAND3_(...) REFLECTION_EXPAND2_(REFLECTION_EXPAND2_(REFLECTION_EXPAND2_(REFLECTION_EXPAND2_(__VA_ARGS__))))
#define REFLECTION_EXPAND2_(...) REFLECTION_EXPAND1_(REFLECTION_EXPAND1_(REFLECTION_EXPAND1_(REFLECTION_EXPAND1_(__VA_ARGS__))))
#define REFLECTION_EXPAND1_(...) __VA_ARGS__
#define REFLECTION_FOR_EACH_(m, ...) __VA_OPT__(REFLECTION_EXPAND_(REFLECTION_FOR_EACH_STEP_(m, __VA_ARGS__)))
#define REFLECTION_FOR_EACH_STEP_(m, first, ...) m(first) __VA_OPT__(REFLECTION_FOR_EACH_AGAIN_ REFLECTION_PARENS_(m, __VA_ARGS__))
#define REFLECTION_FOR_EACH_AGAIN_() REFLECTION_FOR_EACH_STEP_

#define REFLECTION_FIELD_(member) reflectionBuilder_.field(#member, &ReflectionSelf_::member);
#define REFLECTION_ENUM_NAME_(declaration) ::reflection::detail::enumeratorName(#declaration),
#define REFLECTION_ENUM_VALUE_(declaration) static_cast<Enum>(static_cast<Underlying>((ReflectionCapture_)declaration)),

// Inside a struct: reflects the listed members, each under its own name as JSON key.
#define REFLECTED_FIELDS(...)                                            \
    template <class ReflectionBuilder_>                                  \
    static void reflect([[maybe_unused]] ReflectionBuilder_& reflectionBuilder_) { \
        using ReflectionSelf_ [[maybe_unused]] = typename ReflectionBuilder_::Struct; \
        REFLECTION_FOR_EACH_(REFLECTION_FIELD_, __VA_ARGS__)             \
    }

// The record: names from the declaration texts; values from a plain (unscoped) copy of the
// enumerator list, where an initialiser such as "High = Low + 10" computes as in the enum.
#define REFLECTION_ENUM_RECORD_(Name, UnderlyingType, ...)                                        \
    struct Name##ReflectionInfo {                                                                 \
        using Enum = Name;                                                                        \
        using Underlying = UnderlyingType;                                                        \
        struct Plain_ {                                                                           \
            enum Type : Underlying { __VA_ARGS__ };                                               \
        };                                                                                        \
        static constexpr auto names =                                                             \
            std::to_array<std::string_view>({REFLECTION_FOR_EACH_(REFLECTION_ENUM_NAME_, __VA_ARGS__)}); \
        static constexpr auto values = [] {                                                       \
            using enum Plain_::Type;                                                              \
            using ReflectionCapture_ = ::reflection::detail::EnumValueCapture<Plain_::Type>;      \
            return std::to_array<Enum>({REFLECTION_FOR_EACH_(REFLECTION_ENUM_VALUE_, __VA_ARGS__)}); \
        }();                                                                                      \
    };

// At namespace scope: declares enum class Name : Underlying { ... } and its reflection record.
#define REFLECTED_ENUM(Name, Underlying, ...)                    \
    enum class Name : Underlying { __VA_ARGS__ };                \
    REFLECTION_ENUM_RECORD_(Name, Underlying, __VA_ARGS__)                   \
    Name##ReflectionInfo reflectionEnumInfo_(Name);

// Inside a struct or class: the same for a member enum.
#define REFLECTED_NESTED_ENUM(Name, Underlying, ...)             \
    enum class Name : Underlying { __VA_ARGS__ };                \
    REFLECTION_ENUM_RECORD_(Name, Underlying, __VA_ARGS__)                   \
    friend Name##ReflectionInfo reflectionEnumInfo_(Name);
