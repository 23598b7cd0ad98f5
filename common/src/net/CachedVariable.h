// A value that is loaded on demand and trusted for a fixed time (the network queue caches
// its connectivity test in one).
//
// Ownership: holds its value. Threads: every operation runs under the object's own
// recursive mutex, so the loader may use the object again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace util {

template <class T>
class CachedVariable {
public:
    using Loader = std::function<std::optional<T>()>;

    explicit CachedVariable(std::int64_t validitySeconds) : validity(validitySeconds) {}

    // The stored value while it is younger than the validity; otherwise a fresh one from
    // the loader (see update_and_get).
    std::optional<T> get_or_load_and_set(const Loader& loader) {
        std::lock_guard<std::recursive_mutex> guard(lock);
        if (value && lastUpdate + std::chrono::seconds(validity) >= std::chrono::steady_clock::now()) return value;
        value.reset();
        return update_and_get(loader);
    }

    // Asks the loader; a value it returns is stored with the time of now. When it returns
    // nothing the cache stays as it was and nothing is returned.
    std::optional<T> update_and_get(const Loader& loader) {
        std::lock_guard<std::recursive_mutex> guard(lock);
        std::optional<T> loaded = loader();
        if (!loaded) return std::nullopt;
        value = loaded;
        lastUpdate = std::chrono::steady_clock::now();
        return value;
    }

private:
    std::int64_t validity;
    std::chrono::steady_clock::time_point lastUpdate{};
    std::recursive_mutex lock;
    std::optional<T> value;
};

} // namespace util
