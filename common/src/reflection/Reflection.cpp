#include "reflection/Reflection.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace reflection {

void _registerSuperclass(StructInfo& derived, const StructInfo& base) {
    derived.superclass = &base;
}

namespace detail {

namespace {

// One mutex for all registration: types reach each other in any order (a struct holding a
// vector of another struct that holds an optional of the first), so one lock taken
// recursively cannot deadlock where a lock per type could.
std::recursive_mutex& registryMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

// Guarded by registryMutex.
int registrationDepth = 0;
std::vector<std::atomic<bool>*>& pendingPublications() {
    static std::vector<std::atomic<bool>*> pending;
    return pending;
}

}  // namespace

RegistrationScope::RegistrationScope() {
    registryMutex().lock();
    ++registrationDepth;
}

RegistrationScope::~RegistrationScope() {
    if (--registrationDepth == 0) {
        for (std::atomic<bool>* ready : pendingPublications())
            ready->store(true, std::memory_order_release);
        pendingPublications().clear();
    }
    registryMutex().unlock();
}

void RegistrationScope::publishLater(std::atomic<bool>& ready) {
    pendingPublications().push_back(&ready);
}

std::string demangle(const char* mangledName) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangledName, nullptr, nullptr, &status),
                                                     std::free);
    if (status != 0 || !demangled)
        return mangledName;
    return demangled.get();
}

std::string typeNameFromDemangled(std::string name) {
    static constexpr std::string_view structWord = "struct ";
    for (std::size_t at = name.find(structWord); at != std::string::npos; at = name.find(structWord, at))
        name.erase(at, structWord.size());
    const std::size_t colon = name.rfind(':');
    if (colon != std::string::npos)
        name.erase(0, colon + 1);
    return name;
}

void addFieldInfo(StructInfo& info, FieldInfo field) {
    const std::uint64_t index = info.fields.size();
    info.fields.push_back(std::move(field));
    const FieldInfo& added = info.fields.back();
    auto& primary = info.names[added.name];
    primary.insert(primary.begin(), StructInfo::FieldEntry{index, false});
    if (!added.aliasName.empty())
        info.names[added.aliasName].push_back(StructInfo::FieldEntry{index, true});
}

void checkBaseAtOffsetZero(const void* derived, const void* base) {
    if (derived != base) {
        // Fields of the base are addressed from the start of the derived object.
        std::fputs("reflection: a reflected superclass must lie at offset 0 of the derived struct\n", stderr);
        std::abort();
    }
}

}  // namespace detail
}  // namespace reflection
