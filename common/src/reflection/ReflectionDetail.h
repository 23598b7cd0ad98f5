// Template machinery of the type registry: container and enum descriptions, one-time
// registration, the lookup getTypeInfo<T>. Included by reflection/Reflection.h only; nothing
// here is meant to be named outside the registry and its tests.
// Ownership and threads as in Reflection.h: every description is a function-local static that
// lives until exit; filling happens under the registry mutex, reading needs no lock.
#pragma once

namespace reflection {

namespace detail {

// Removes every "struct " and everything up to the last ':' ("ferry::SourceEntry" gives
// "SourceEntry").
std::string typeNameFromDemangled(std::string demangled);
std::string demangle(const char* mangledName);

// The struct's name, computed once.
template <class T>
const std::string& _getTypename() {
    static const std::string name = typeNameFromDemangled(demangle(typeid(T).name()));
    return name;
}

// Guards filling of descriptions; publishing is deferred until the outermost registration
// of the calling thread is complete, so no other thread sees a half-filled nested type.
class RegistrationScope {
public:
    RegistrationScope();
    ~RegistrationScope();
    RegistrationScope(const RegistrationScope&) = delete;
    RegistrationScope& operator=(const RegistrationScope&) = delete;
    // Marks `ready` to be set when the outermost scope ends.
    void publishLater(std::atomic<bool>& ready);
};

template <class T>
struct TypeSlot {
    TypeInfo info;
    std::atomic<bool> ready{false};
    bool started = false;  // guarded by the registry mutex
};

template <class T>
TypeSlot<T>& typeSlot() {
    static TypeSlot<T> slot;  // constant-initialised
    return slot;
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
struct IsSet : std::false_type {};
template <class T, class C, class A>
struct IsSet<std::set<T, C, A>> : std::true_type {};

template <class T>
constexpr Kind kindOf() {
    if constexpr (isReflectedEnum<T>) {
        return Kind::Enum;
    } else if constexpr (IsOptional<T>::value) {
        return Kind::Optional;
    } else if constexpr (ReflectedStructType<T>) {
        return Kind::Struct;
    } else if constexpr (IsVector<T>::value) {
        return Kind::Vector;
    } else if constexpr (IsStringMap<T>::value) {
        return Kind::Map;
    } else if constexpr (IsSet<T>::value) {
        return Kind::Set;
    } else {
        static_assert(std::is_arithmetic_v<T> || std::is_same_v<T, std::string>,
                      "not a reflectable type: declare REFLECTED_FIELDS / REFLECTED_ENUM for it, "
                      "or use a supported container (optional, vector, map with string keys, set)");
        return Kind::Primitive;
    }
}

template <class E>
class EnumTypeInfoImpl final : public EnumTypeInfo {
    using Record = typename GetEnumInfo<E>::Info;
    using Underlying = std::underlying_type_t<E>;

public:
    std::string_view name() const override { return _getTypename<E>(); }
    const TypeInfo& underlyingTypeInfo() const override { return getTypeInfo<Underlying>(); }
    const std::vector<EnumEntry>& entries() const override {
        static const std::vector<EnumEntry> list = [] {
            std::vector<EnumEntry> out;
            static_assert(std::size(Record::values) == std::size(Record::names),
                          "enum record: values and names differ in length");
            for (std::size_t i = 0; i < std::size(Record::values); ++i)
                out.push_back({std::string_view(Record::names[i]),
                               static_cast<std::int64_t>(static_cast<Underlying>(Record::values[i]))});
            return out;
        }();
        return list;
    }
    std::string_view toString(std::int64_t v) const override {
        for (const EnumEntry& e : entries())
            if (e.value == v)
                return e.name;
        return "INVALID";
    }
    bool fromString(void* object, std::string_view text) const override {
        for (const EnumEntry& e : entries()) {
            if (util::CaseInsensitiveCompare{}(e.name, text)) {
                setValue(object, e.value);
                return true;
            }
        }
        return false;
    }
    std::int64_t value(const void* object) const override {
        return static_cast<std::int64_t>(static_cast<Underlying>(*static_cast<const E*>(object)));
    }
    void setValue(void* object, std::int64_t v) const override {
        *static_cast<E*>(object) = static_cast<E>(static_cast<Underlying>(v));
    }
};

template <class E>
const EnumTypeInfo& _getEnumTypeInfo() {
    static const EnumTypeInfoImpl<E> info;
    return info;
}

template <class T>
const OptionalTypeInfo& _getOptionalTypeInfo() {
    using H = typename T::value_type;
    static const OptionalTypeInfo info{
        &getTypeInfo<H>(),
        [](const void* o) { return static_cast<const T*>(o)->has_value(); },
        [](void* o) -> void* { return &**static_cast<T*>(o); },
        [](void* o) { static_cast<T*>(o)->reset(); },
        [](void* o) -> void* { return &static_cast<T*>(o)->emplace(); },
    };
    return info;
}

template <class T>
const VectorTypeInfo& _getVectorTypeInfo() {
    using E = typename T::value_type;
    if constexpr (std::is_same_v<E, bool>) {
        static const VectorTypeInfo info{
            &getTypeInfo<bool>(),
            true,
            [](const void* v) { return static_cast<const T*>(v)->size(); },
            nullptr,
            [](void* v, std::size_t n) { static_cast<T*>(v)->resize(n); },
        };
        return info;
    } else {
        static const VectorTypeInfo info{
            &getTypeInfo<E>(),
            false,
            [](const void* v) { return static_cast<const T*>(v)->size(); },
            [](void* v, std::size_t i) -> void* { return &(*static_cast<T*>(v))[i]; },
            [](void* v, std::size_t n) { static_cast<T*>(v)->resize(n); },
        };
        return info;
    }
}

template <class T>
const MapTypeInfo& _getMapTypeInfo() {
    using V = typename T::mapped_type;
    static const MapTypeInfo info{
        &getTypeInfo<V>(),
        [](void* m, const std::string& k) -> void* { return &static_cast<T*>(m)->find(k)->second; },
        [](void* m, const std::string& k) -> void* { return &static_cast<T*>(m)->try_emplace(k).first->second; },
        [](void* m, const std::string& k) { static_cast<T*>(m)->erase(k); },
        [](const void* m) {
            std::vector<std::string_view> keys;
            keys.reserve(static_cast<const T*>(m)->size());
            for (const auto& entry : *static_cast<const T*>(m))
                keys.emplace_back(entry.first);
            return keys;
        },
    };
    return info;
}

template <class T>
const SetTypeInfo& _getSetTypeInfo() {
    using E = typename T::value_type;
    static const SetTypeInfo info{
        &getTypeInfo<E>(),
        [](const void* s) { return static_cast<const T*>(s)->size(); },
        [](void* s) { static_cast<T*>(s)->clear(); },
        [](void* s, const void* e) { static_cast<T*>(s)->insert(*static_cast<const E*>(e)); },
        [](const void* s) {
            std::vector<const void*> values;
            values.reserve(static_cast<const T*>(s)->size());
            for (const E& e : *static_cast<const T*>(s))
                values.push_back(&e);
            return values;
        },
    };
    return info;
}

template <class T>
StructInfo& structInfoOf() {
    static StructInfo info;
    return info;
}

template <class T>
const StructTypeInfo& _getStructTypeInfo();

}  // namespace detail

namespace detail {

template <class T>
const StructTypeInfo& _getStructTypeInfo() {
    static const StructTypeInfo info{&structInfoOf<T>(), &_getTypename<T>};
    return info;
}

template <class T>
void fillStructInfo() {
    const T probe{};
    StructBuilder<T> builder(structInfoOf<T>(), probe);
    T::reflect(builder);
}

template <class T>
void _registerTypeInfo(TypeSlot<T>& slot) {
    RegistrationScope scope;
    if (slot.started)
        return;  // done already, or being filled further up this thread's stack
    slot.started = true;

    TypeInfo& info = slot.info;
    info.construct = [](void* p) { ::new (p) T(); };
    info.destroy = [](void* p) { static_cast<T*>(p)->~T(); };
    info.copy = [](void* d, const void* s) { *static_cast<T*>(d) = *static_cast<const T*>(s); };
    info.move = [](void* d, void* s) { *static_cast<T*>(d) = std::move(*static_cast<T*>(s)); };
    info.size = static_cast<std::uint32_t>(sizeof(T));
    info.alignment = static_cast<std::uint32_t>(alignof(T));

    constexpr Kind kind = kindOf<T>();
    info.variant.kind = kind;
    if constexpr (kind == Kind::Enum) {
        info.variant.description = &_getEnumTypeInfo<T>();
        (void)getTypeInfo<std::underlying_type_t<T>>();
    } else if constexpr (kind == Kind::Optional) {
        info.variant.description = &_getOptionalTypeInfo<T>();
    } else if constexpr (kind == Kind::Struct) {
        info.variant.description = &_getStructTypeInfo<T>();
        fillStructInfo<T>();
    } else if constexpr (kind == Kind::Vector) {
        info.variant.description = &_getVectorTypeInfo<T>();
    } else if constexpr (kind == Kind::Map) {
        info.variant.description = &_getMapTypeInfo<T>();
    } else if constexpr (kind == Kind::Set) {
        info.variant.description = &_getSetTypeInfo<T>();
    }
    scope.publishLater(slot.ready);
}

}  // namespace detail

// The single description of T, registering T (and what it reaches) on the first call.
template <class T>
const TypeInfo& getTypeInfo() {
    static_assert(!std::is_const_v<T> && !std::is_reference_v<T>);
    detail::TypeSlot<T>& slot = detail::typeSlot<T>();
    if (!slot.ready.load(std::memory_order_acquire))
        detail::_registerTypeInfo<T>(slot);
    return slot.info;
}

namespace detail {

// The enumerator's name: its declaration text up to the first blank or '='.
constexpr std::string_view enumeratorName(std::string_view declaration) {
    std::size_t end = 0;
    while (end < declaration.size() && declaration[end] != ' ' && declaration[end] != '=' &&
           declaration[end] != '\t' && declaration[end] != '\n')
        ++end;
    return declaration.substr(0, end);
}

// Takes an enumerator's value and swallows its "= initialiser" part, so each declaration
// text of REFLECTED_ENUM can be reused as an expression.
template <class E>
struct EnumValueCapture {
    E value;
    constexpr EnumValueCapture(E v) : value(v) {}
    template <class Any>
    constexpr EnumValueCapture operator=(const Any&) const {
        return *this;
    }
    constexpr operator E() const { return value; }
};

}  // namespace detail

}  // namespace reflection
