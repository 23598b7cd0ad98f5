// Building, merging and writing the credits document.
#include "application/tasks/Credits.h"

#include <atomic>
#include <set>
#include <sstream>
#include <string_view>

#include <json/value.h>
#include <json/writer.h>

#include "reflection/Json.h"

void registerLicenseTypes() {
    reflection::registerType<Credits>();
}

void mergeCredits(Credits& credits, const char* json) {
    if (json == nullptr) return;
    Credits parsed;
    reflection::json::ParseRootContext context("Ignored");
    reflection::json::fromString(parsed, std::string_view(json), context);

    // Seeded with the pairs already there; emplace reports true just for a pair it had to add, so
    // the same set also catches a repeat within the new document.
    std::set<std::pair<std::string, std::string>> present;
    for (const LicenseInfo& info : credits.libraries) present.emplace(info.name, info.version);
    for (const LicenseInfo& info : parsed.libraries) {
        if (present.emplace(info.name, info.version).second) credits.libraries.push_back(info);
    }
}

namespace {
std::atomic<bool> built{false};
}  // namespace

Credits& getCredits() {
    static Credits credits = [] {
        Credits made;
        mergeCredits(made, COMMON_LICENSES);
        mergeCredits(made, CURL_LICENSES);
        // Set after both merges, inside the one-time initialiser. From here on
        // getSerializedCredits serialises the live value instead of returning the text written at
        // build time.
        built.store(true);
        return made;
    }();
    return credits;
}

bool creditsBuilt() { return built.load(); }

void mergeCredits(const char* json) {
    // getCredits builds the value and sets `built` before `json` is merged, so the merged entries
    // show up in the next getSerializedCredits.
    mergeCredits(getCredits(), json);
}

std::string serializeCredits(const Credits& credits) {
    const Json::Value value = reflection::json::serialize(credits);
    std::ostringstream out;
    out << value;
    return out.str();
}
