#include "sentry/SentryAPI.h"

#include <atomic>

namespace sentry {

namespace {
std::atomic<bool> requested{false};
}

void SentryClient::initialize(const std::string&, const std::string&, const std::string&, const std::string&) {
    requested = true;
}

bool SentryClient::initialized() { return requested; }

void safeAddTag(const std::string&, const std::string&) {}
void safeBlacklist(const std::string&) {}
std::string safeFilter(const std::string& text) { return text; }

} // namespace sentry
