// Reflected documents shared by the registry and binding tests, shaped like the manifests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "reflection/Reflection.h"

namespace testdocs {

REFLECTED_ENUM(SourceType, std::uint32_t, File = 0, Directory = 1, Link = 2)

// Implicit values and an initialiser that refers to an earlier enumerator.
REFLECTED_ENUM(Level, std::int8_t, Low, Mid = 5, High, Top = High + 10)

struct Downloadable {
    std::string sha1;
    std::uint64_t size = 0;
    std::string url;

    REFLECTED_FIELDS(sha1, size, url)
};

struct SourceEntry {
    std::map<std::string, Downloadable> downloads;
    std::optional<std::string> target;
    bool executable = false;
    SourceType type = SourceType::File;

    REFLECTED_FIELDS(downloads, target, executable, type)
};

struct ReleaseManifest {
    std::map<std::string, SourceEntry> files;

    REFLECTED_FIELDS(files)
};

struct FileList {
    std::vector<Downloadable> files;

    REFLECTED_FIELDS(files)
};

// One member of every primitive kind the binding reads.
struct Scalars {
    bool flag = false;
    char c = 0;
    signed char s8 = 0;
    unsigned char u8 = 0;
    short s16 = 0;
    unsigned short u16 = 0;
    int s32 = 0;
    unsigned int u32 = 0;
    long long s64 = 0;
    unsigned long long u64 = 0;
    std::int64_t i64 = 0;   // long on this platform
    std::uint64_t ui64 = 0;  // unsigned long on this platform
    float f = 0;
    double d = 0;
    std::string text;
    Level level = Level::Low;

    REFLECTED_FIELDS(flag, c, s8, u8, s16, u16, s32, u32, s64, u64, i64, ui64, f, d, text, level)
};

struct Containers {
    std::vector<bool> flags;
    std::set<std::string> tags;
    std::map<std::string, std::vector<std::string>> messages;
    std::optional<Downloadable> manifest;
    std::vector<std::optional<int>> holes;

    REFLECTED_FIELDS(flags, tags, messages, manifest, holes)
};

// A JSON key that differs from the member name, and an alias.
struct Renamed {
    std::string hash;
    std::string target;

    static void reflect(reflection::StructBuilder<Renamed>& r) {
        r.field("SHA1", &Renamed::hash);
        r.field("target", &Renamed::target, reflection::modifiers::addAliasName("link"));
    }
};

// Takes over the JSON name of its base's member, which stays reachable through its alias.
struct Shadowing : Renamed {
    std::string ownTarget;

    static void reflect(reflection::StructBuilder<Shadowing>& r) {
        r.field("target", &Shadowing::ownTarget);
        r.superclass<Renamed>();
    }
};

// Two JSON names that differ only in case.
struct CaseTwins {
    int lower = 0;
    int upper = 0;

    static void reflect(reflection::StructBuilder<CaseTwins>& r) {
        r.field("value", &CaseTwins::lower);
        r.field("VALUE", &CaseTwins::upper);
    }
};

struct Base {
    std::string id;
    REFLECTED_FIELDS(id)
};

struct Derived : Base {
    int count = 0;
    std::string note;

    static void reflect(reflection::StructBuilder<Derived>& r) {
        r.field("count", &Derived::count);
        r.field("note", &Derived::note);
        r.superclass<Base>();
    }
};

// A struct reached from itself.
struct Node {
    std::string name;
    std::vector<Node> children;

    REFLECTED_FIELDS(name, children)
};

// Accepts "text" for {"value": "text"}, and lowers a legacy key before reading.
struct Flexible {
    std::string value;
    int version = 0;

    static void reflect(reflection::StructBuilder<Flexible>& r);
};

struct Empty {
    REFLECTED_FIELDS()
};

struct Holder {
    REFLECTED_NESTED_ENUM(Mode, unsigned char, Off, On)
    Mode mode = Mode::Off;
    REFLECTED_FIELDS(mode)
};

}  // namespace testdocs
