// The type registry: one description per type, the field lists and name index of structs,
// reflected enums, type names and one-time registration from many threads.
#include <array>
#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "reflection/Reflection.h"
#include "test_types.h"

// An enum with a reflection record written by hand, as the log severities have.
namespace handwritten {
// The values leave gaps, so 3 lies between two enumerators and can serve as the value without a
// name; the fixed underlying type makes that cast well defined.
enum Color : std::int32_t { Red = 1, Green = 2, Blue = 4 };
// The arrays are parallel: names[i] is the text of values[i], so index 2 ties "Blue" to the value
// 4. A new enumerator needs an entry at the same place in both.
struct ColorReflectionInfo {
    static constexpr std::array<Color, 3> values{Red, Green, Blue};
    static constexpr std::array<std::string_view, 3> names{"Red", "Green", "Blue"};
};
}  // namespace handwritten

// The specialisation has to precede the first use of the enum's reflection, because a template
// must not be specialised after it has been instantiated for that type.
template <>
struct reflection::GetEnumInfo<handwritten::Color> : reflection::EnumInfoFrom<handwritten::ColorReflectionInfo> {};

namespace {

using namespace testdocs;
using reflection::getTypeInfo;
using reflection::Kind;

TEST(EnumReflection, namesValuesByTheirDeclarationText) {
    EXPECT_EQ(reflection::toString(SourceType::File), "File");
    EXPECT_EQ(reflection::toString(SourceType::Link), "Link");
    EXPECT_EQ(reflection::toString(static_cast<SourceType>(7)), "INVALID");
    EXPECT_EQ(reflection::toString(Holder::Mode::On), "On");
}

TEST(EnumReflection, computesImplicitAndDerivedValuesAsTheEnumDoes) {
    const auto& entries = reflection::detail::_getEnumTypeInfo<Level>().entries();
    // Stops before the loop, which indexes the four expected pairs by the number of entries found.
    ASSERT_EQ(entries.size(), 4u);
    // Low starts at 0, Mid is set to 5, High counts on to 6, and Top is High + 10 = 16.
    const std::pair<std::string_view, std::int64_t> expected[] = {{"Low", 0}, {"Mid", 5}, {"High", 6}, {"Top", 16}};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].name, expected[i].first) << i;
        EXPECT_EQ(entries[i].value, expected[i].second) << entries[i].name;
    }
    EXPECT_EQ(static_cast<int>(Level::Top), 16);
}

TEST(EnumReflection, acceptsARecordWrittenByHandAndANestedEnum) {
    handwritten::Color color = handwritten::Red;
    EXPECT_TRUE(reflection::fromString("BLUE", color));
    EXPECT_EQ(color, handwritten::Blue);
    EXPECT_EQ(reflection::toString(handwritten::Green), "Green");
    EXPECT_EQ(reflection::toString(static_cast<handwritten::Color>(3)), "INVALID");
    EXPECT_EQ(getTypeInfo<handwritten::Color>().variant.kind, Kind::Enum);

    Holder::Mode mode = Holder::Mode::Off;
    EXPECT_TRUE(reflection::fromString("on", mode));
    EXPECT_EQ(mode, Holder::Mode::On);
    // Compares addresses: the field must point at the one shared description of the nested enum,
    // not at an equal copy.
    EXPECT_EQ(getTypeInfo<Holder>().variant.structInfo().info->fields.at(0).type, &getTypeInfo<Holder::Mode>());
}

TEST(EnumReflection, fromStringIgnoresLetterCaseOnly) {
    struct Case {
        const char* text;
        bool found;
        SourceType expected;
    };
    const Case cases[] = {
        {"file", true, SourceType::File},   {"FILE", true, SourceType::File},  {"File", true, SourceType::File},
        {"dIrEcToRy", true, SourceType::Directory}, {"Files", false, SourceType::Link}, {"", false, SourceType::Link},
        {"Fil", false, SourceType::Link},
    };
    for (const Case& c : cases) {
        // Link is the result of no successful case, so finding it afterwards shows that a failed
        // lookup left the output untouched. Names must match in full: both "Fil" and "Files" fail.
        SourceType out = SourceType::Link;
        EXPECT_EQ(reflection::fromString(c.text, out), c.found) << c.text;
        EXPECT_EQ(out, c.expected) << c.text;
    }
}

TEST(EnumReflection, describesTheEnumWithItsUnderlyingType) {
    const reflection::TypeInfo& type = getTypeInfo<SourceType>();
    ASSERT_EQ(type.variant.kind, Kind::Enum);
    const reflection::EnumTypeInfo& info = type.variant.enumInfo();
    EXPECT_EQ(info.name(), "SourceType");
    EXPECT_EQ(&info.underlyingTypeInfo(), &getTypeInfo<std::uint32_t>());
    SourceType value = SourceType::File;
    // The accessor points at the variable, so fromString changes value itself and the two reads
    // below see Link, which is 2.
    reflection::EnumAccessor accessor{&value, &info};
    EXPECT_TRUE(accessor.fromString("link"));
    EXPECT_EQ(value, SourceType::Link);
    EXPECT_EQ(accessor.value(), 2);
    EXPECT_EQ(accessor.toString(), "Link");
}

TEST(TypeRegistry, givesEachTypeOneDescriptionOfItsKind) {
    EXPECT_EQ(&getTypeInfo<Downloadable>(), &getTypeInfo<Downloadable>());
    EXPECT_NE(&getTypeInfo<int>(), &getTypeInfo<unsigned int>());

    struct Case {
        const reflection::TypeInfo* type;
        Kind kind;
        std::size_t size;
    };
    const Case cases[] = {
        {&getTypeInfo<bool>(), Kind::Primitive, sizeof(bool)},
        {&getTypeInfo<std::string>(), Kind::Primitive, sizeof(std::string)},
        {&getTypeInfo<SourceType>(), Kind::Enum, sizeof(SourceType)},
        {&getTypeInfo<std::optional<std::string>>(), Kind::Optional, sizeof(std::optional<std::string>)},
        {&getTypeInfo<SourceEntry>(), Kind::Struct, sizeof(SourceEntry)},
        {&getTypeInfo<std::vector<Downloadable>>(), Kind::Vector, sizeof(std::vector<Downloadable>)},
        {&getTypeInfo<std::map<std::string, SourceEntry>>(), Kind::Map, sizeof(std::map<std::string, SourceEntry>)},
        {&getTypeInfo<std::set<std::string>>(), Kind::Set, sizeof(std::set<std::string>)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.type->variant.kind, c.kind) << static_cast<int>(c.kind);
        EXPECT_EQ(c.type->size, c.size) << static_cast<int>(c.kind);
        EXPECT_GT(c.type->alignment, 0u);
    }
    EXPECT_EQ(static_cast<int>(Kind::Set), 6);
    EXPECT_EQ(getTypeInfo<std::vector<Downloadable>>().variant.vectorInfo().element, &getTypeInfo<Downloadable>());
    // A vector<bool> packs its elements and cannot hand out a bool reference, so its description
    // carries a flag that tells it from other vectors.
    EXPECT_TRUE(getTypeInfo<std::vector<bool>>().variant.vectorInfo().packedBool);
}

TEST(TypeRegistry, objectFunctionsConstructCopyMoveAndDestroy) {
    const reflection::TypeInfo& type = getTypeInfo<Downloadable>();
    // Raw, suitably aligned storage: no Downloadable exists here until construct runs, and the
    // compiler will not destroy it, so each construct needs one destroy.
    alignas(Downloadable) unsigned char a[sizeof(Downloadable)];
    alignas(Downloadable) unsigned char b[sizeof(Downloadable)];
    type.construct(a);
    type.construct(b);
    auto& first = *reinterpret_cast<Downloadable*>(a);
    auto& second = *reinterpret_cast<Downloadable*>(b);
    EXPECT_EQ(first.size, 0u);
    first = {"abc", 5, "https://example.invalid/x"};
    type.copy(b, a);
    EXPECT_EQ(second.url, "https://example.invalid/x");
    second.sha1 = "moved";
    type.move(a, b);
    EXPECT_EQ(first.sha1, "moved");
    // A moved-from object still has to be destroyed, so b is released as well as a.
    type.destroy(a);
    type.destroy(b);
}

TEST(StructRegistry, listsFieldsInDeclarationOrderWithTheirOffsets) {
    const reflection::StructInfo& info = *getTypeInfo<SourceEntry>().variant.structInfo().info;
    ASSERT_EQ(info.fields.size(), 4u);
    const char* names[] = {"downloads", "target", "executable", "type"};
    const SourceEntry e;
    // Measures the distance in bytes from the start of a real object to its member, giving offsets
    // that do not come from the registry.
    const auto offsetOf = [&e](const void* member) {
        return static_cast<std::size_t>(static_cast<const char*>(member) - reinterpret_cast<const char*>(&e));
    };
    const std::size_t offsets[] = {offsetOf(&e.downloads), offsetOf(&e.target), offsetOf(&e.executable),
                                   offsetOf(&e.type)};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(info.fields[i].name, names[i]);
        EXPECT_EQ(info.fields[i].offset, offsets[i]) << names[i];
        EXPECT_EQ(info.fields[i].type, info.fields[i].declaredType) << names[i];
        EXPECT_TRUE(info.fields[i].aliasName.empty());
    }
    EXPECT_EQ(info.fields[3].type, &getTypeInfo<SourceType>());
    EXPECT_EQ(info.superclass, nullptr);
}

TEST(StructRegistry, registersEachFieldOnceHoweverManyObjectsExist) {
    std::vector<Downloadable> many(10);
    reflection::registerType<Downloadable>();
    reflection::registerType<Downloadable>();
    // Repeated registration must find the finished description; appending again would give 6 or 9
    // fields instead of 3.
    EXPECT_EQ(getTypeInfo<Downloadable>().variant.structInfo().info->fields.size(), 3u);
}

TEST(StructRegistry, looksNamesUpWithoutRegardToCase) {
    const reflection::StructInfo& renamed = *getTypeInfo<Renamed>().variant.structInfo().info;
    for (const char* key : {"SHA1", "sha1", "Sha1"}) {
        auto found = renamed.names.find(key);
        ASSERT_NE(found, renamed.names.end()) << key;
        EXPECT_EQ(found->second.front().index, 0u) << key;
    }
    // An alias is indexed like a name, so the same lookup finds it; only the isAlias mark on the
    // entry tells the two apart.
    auto alias = renamed.names.find("LINK");
    ASSERT_NE(alias, renamed.names.end());
    ASSERT_EQ(alias->second.size(), 1u);
    EXPECT_TRUE(alias->second.front().isAlias);
    EXPECT_EQ(renamed.fields[1].aliasName, "link");

    // Names differing only in case share one list; the one registered last comes first.
    const reflection::StructInfo& twins = *getTypeInfo<CaseTwins>().variant.structInfo().info;
    // "value" and "VALUE" fall on one key, so there is one list with two entries: field 1 (upper)
    // ahead of field 0 (lower).
    ASSERT_EQ(twins.names.size(), 1u);
    const auto& entries = twins.names.begin()->second;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].index, 1u);
    EXPECT_EQ(entries[1].index, 0u);
}

TEST(StructRegistry, keepsThePrimaryNameBeforeAnAliasOfTheSameText) {
    struct Clash {
        int a = 0;
        int b = 0;
        static void reflect(reflection::StructBuilder<Clash>& r) {
            // The key "second" collects two entries: the alias of field 0, spelled "Second", and
            // the primary name of field 1. The primary one has to lead the list.
            r.field("first", &Clash::a, reflection::modifiers::addAliasName("Second"));
            r.field("second", &Clash::b, reflection::modifiers::allowLegacyNames);
        }
    };
    const reflection::StructInfo& info = *getTypeInfo<Clash>().variant.structInfo().info;
    const auto& entries = info.names.find("second")->second;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].index, 1u);
    EXPECT_FALSE(entries[0].isAlias);
    EXPECT_TRUE(entries[1].isAlias);
    EXPECT_TRUE(info.fields[1].legacyNames);
    EXPECT_FALSE(info.fields[0].legacyNames);
}

TEST(StructRegistry, linksTheSuperclassDescription) {
    const reflection::StructInfo& derived = *getTypeInfo<Derived>().variant.structInfo().info;
    // Only Derived's own count and note are listed; the id it inherits is reached through the
    // superclass link.
    ASSERT_EQ(derived.fields.size(), 2u);
    EXPECT_EQ(derived.fields[0].name, "count");
    EXPECT_EQ(derived.superclass, getTypeInfo<Base>().variant.structInfo().info);
}

TEST(StructRegistry, namesTypesWithoutNamespaces) {
    EXPECT_EQ(reflection::detail::_getTypename<SourceEntry>(), "SourceEntry");
    EXPECT_EQ(getTypeInfo<Downloadable>().variant.structInfo().typeName(), "Downloadable");
    EXPECT_EQ(reflection::detail::typeNameFromDemangled("struct ferry::SourceEntry"), "SourceEntry");
    EXPECT_EQ(reflection::detail::typeNameFromDemangled("Plain"), "Plain");
}

TEST(StructRegistry, describesAStructThatReachesItself) {
    const reflection::TypeInfo& node = getTypeInfo<Node>();
    const reflection::StructInfo& info = *node.variant.structInfo().info;
    ASSERT_EQ(info.fields.size(), 2u);
    const reflection::TypeInfo& children = *info.fields[1].type;
    // The element of the children vector is the very description being built, so registration has
    // to refer back to it rather than describe Node again without end.
    EXPECT_EQ(children.variant.vectorInfo().element, &node);
}

// Types used by no other test, so that the threads below race on their first registration.
struct RaceLeaf {
    std::string a;
    std::optional<int> b;
    REFLECTED_FIELDS(a, b)
};
// Reaches RaceLeaf twice, through the vector and through the map, so threads that begin here also
// contend with those that begin at the leaf.
struct RaceRoot {
    std::vector<RaceLeaf> leaves;
    std::map<std::string, RaceLeaf> named;
    std::set<std::string> tags;
    std::string label;
    REFLECTED_FIELDS(leaves, named, tags, label)
};

TEST(TypeRegistry, registersOnceWhenManyThreadsStartTogether) {
    constexpr int threadCount = 8;
    // A start gate: each thread counts itself in and spins until the last one has arrived, so the
    // first registrations overlap as closely as possible.
    std::atomic<int> waiting{threadCount};
    // Sized before any thread starts, and each thread writes only its own slot, so the results
    // need no lock; they are read after the joins.
    std::vector<const reflection::TypeInfo*> seen(threadCount);
    std::vector<std::size_t> leafFields(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // The index is captured by value because the loop changes t while the threads run; the
        // rest is captured by reference and outlives them thanks to the joins.
        threads.emplace_back([&, t] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            // Half start from the leaf, half from the root.
            if (t % 2)
                (void)getTypeInfo<RaceLeaf>();
            const reflection::TypeInfo& root = getTypeInfo<RaceRoot>();
            seen[t] = &root;
            const reflection::StructInfo& info = *root.variant.structInfo().info;
            const reflection::TypeInfo& leaves = *info.fields.at(0).type;
            // Counts the leaf's fields from inside the thread, where a description handed out
            // before it was complete would show fewer than 2.
            leafFields[t] = leaves.variant.vectorInfo().element->variant.structInfo().info->fields.size();
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < threadCount; ++t) {
        EXPECT_EQ(seen[t], seen[0]) << t;
        EXPECT_EQ(leafFields[t], 2u) << t;
    }
    EXPECT_EQ(seen[0]->variant.structInfo().info->fields.size(), 4u);
}

// The visitor receives a typed reference for each known primitive.
struct PrimitiveNamer {
    std::string seen;
    void operator()(int&) { seen = "int"; }
    // The type behind std::uint64_t on this platform; where it is another type, this overload
    // would not run and the case below would fail.
    void operator()(unsigned long&) { seen = "unsigned long"; }
    void operator()(std::string&) { seen = "string"; }
    void operator()(std::vector<bool>&) { seen = "bools"; }
    void operator()(reflection::OtherPrimitive) { seen = "other"; }
    void operator()(reflection::EnumAccessor) { seen = "enum"; }
    void operator()(reflection::StructAccessor) { seen = "struct"; }
    void operator()(reflection::VectorAccessor) { seen = "vector"; }
    // Catches a primitive that has no overload of its own here. For an exact match the plain
    // functions win over the template, so int still gives "int".
    template <class T>
    void operator()(T&&) {
        seen = "something else";
    }
};

TEST(Visit, handsTheVisitorTheObjectAsItsKind) {
    int i = 0;
    std::uint64_t u = 0;
    std::string s;
    long double ld = 0;
    std::vector<bool> bools;
    std::vector<int> ints;
    SourceType e{};
    Downloadable d;
    struct Case {
        // A void pointer carries no type, so each row must pair the object with the description of
        // its real type.
        void* object;
        const reflection::TypeInfo* type;
        const char* expected;
    };
    const Case cases[] = {
        {&i, &getTypeInfo<int>(), "int"},
        {&u, &getTypeInfo<std::uint64_t>(), "unsigned long"},
        {&s, &getTypeInfo<std::string>(), "string"},
        {&ld, &getTypeInfo<long double>(), "other"},
        {&bools, &getTypeInfo<std::vector<bool>>(), "bools"},
        {&ints, &getTypeInfo<std::vector<int>>(), "vector"},
        {&e, &getTypeInfo<SourceType>(), "enum"},
        {&d, &getTypeInfo<Downloadable>(), "struct"},
    };
    for (const Case& c : cases) {
        PrimitiveNamer namer;
        reflection::pattern::visit(namer, c.object, *c.type);
        EXPECT_EQ(namer.seen, c.expected);
    }
}

}  // namespace
