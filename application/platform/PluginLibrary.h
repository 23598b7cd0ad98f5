// One dynamically loaded library and the lookup of its exported functions.
//
// The library is opened with dlopen(RTLD_NOW | RTLD_LOCAL): every symbol it needs is bound
// at once, so a library that cannot be bound counts as not loaded instead of failing later
// in the middle of a call, and its symbols do not serve as definitions for later libraries.
// A file that is missing or cannot be loaded leaves the object not loaded; nothing throws.
//
// Ownership: move-only; the destructor closes the library (dlclose). Pointers obtained
// through getSymbol are valid only while the object is alive.
// Threads: one owner; dlopen/dlsym/dlclose themselves are thread-safe.
#pragma once

#include <functional>
#include <string>

#include "filesystem/path.h"

namespace velmora::platform {

class PluginLibrary {
public:
    // Opens the library at the unixy form of `library`.
    explicit PluginLibrary(const filesystem::path& library);
    ~PluginLibrary();
    PluginLibrary(PluginLibrary&& other) noexcept;
    PluginLibrary& operator=(PluginLibrary&& other) noexcept;
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    bool loaded() const { return handle != nullptr; }
    // The address of the exported symbol `name`; null when not loaded or not exported.
    void* getSymbol(const char* name) const;
    // dlerror's text for the failed open; empty when loaded.
    const std::string& loadError() const { return error; }

private:
    void* handle = nullptr;
    std::string error;
};

namespace testhooks {
// Called with every name getSymbol looks up, while installed; an empty function removes it.
void observeSymbolLookups(std::function<void(const char*)> observer);
} // namespace testhooks

} // namespace velmora::platform
