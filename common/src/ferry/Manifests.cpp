#include "ferry/Manifests.h"

#include <exception>

#include "logging/Log.h"
#include "reflection/Json.h"
#include "sentry/SentryAPI.h"
#include "utils/SHA1.h"

namespace ferry {

namespace {

// Every rejected manifest is also sent to the error-report client once it exists: this is
// the one statement that says why a manifest was rejected.
void reportManifestError(const std::string& location, const std::string& message) {
    REPORT(Error) << "Error parsing manifest: " << location << ": " << message;
}

// Error locations of every manifest kind begin with this name.
constexpr const char* MANIFEST_LOCATION = "ProductManifest.json";

}  // namespace

void init() {
    reflection::registerType<ReleaseVersion>();
    reflection::registerType<Release>();
    reflection::registerType<ProductManifest>();
    reflection::registerType<AllPlatformsProductManifest>();
    reflection::registerType<ReleaseManifest>();
}

template <class T>
std::optional<T> readManifest(const std::string& text) {
    reflection::json::ParseRootContext context(MANIFEST_LOCATION);
    T document{};
    try {
        reflection::json::fromString(document, text, context);
    } catch (const std::exception& e) {
        context.storeError(e.what());
    }
    if (!context.hasErrors()) return document;
    for (const auto& [location, message] : context.getErrors()) reportManifestError(location, message);
    return std::nullopt;
}

template std::optional<ReleaseManifest> readManifest<ReleaseManifest>(const std::string&);
template std::optional<ProductManifest> readManifest<ProductManifest>(const std::string&);
template std::optional<AllPlatformsProductManifest> readManifest<AllPlatformsProductManifest>(const std::string&);

std::optional<ProductManifest> readProductManifest(const std::string& text) {
    return readManifest<ProductManifest>(text);
}

std::optional<AllPlatformsProductManifest> readAllPlatformsProductManifest(const std::string& text) {
    return readManifest<AllPlatformsProductManifest>(text);
}

std::optional<ReleaseManifest> readReleaseManifest(const std::string& text) {
    return readManifest<ReleaseManifest>(text);
}

std::string getManifestUrlForChannel(const std::string& component, const std::string& manifestUrl,
                                     const std::string& channel) {
    const std::size_t slash = manifestUrl.rfind('/');
    const std::size_t dot = manifestUrl.rfind('.');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const bool dotInName = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string name = manifestUrl.substr(nameStart, dotInName ? dot - nameStart : std::string::npos);

    const std::string folder = slash == std::string::npos ? std::string() : manifestUrl.substr(0, slash);
    const std::size_t folderSlash = folder.rfind('/');
    const std::string prefix = folderSlash == std::string::npos ? std::string() : folder.substr(0, folderSlash + 1);

    return prefix + SHA1::from_string(component + "_" + name + "_" + channel) + "/" + name + ".json";
}

const Release* selectSuitableRelease(const std::vector<Release>& releases, SelectionStrategy strategy,
                                     std::uint32_t clientNumber) {
    if (releases.empty()) return nullptr;
    if (strategy == SelectionStrategy::Snapshots) return &releases.front();
    for (const Release& release : releases) {
        // Progress is compared as an unsigned number, so a negative one counts as released.
        const auto progress = static_cast<std::uint32_t>(release.availability.progress);
        if (strategy == SelectionStrategy::StableVersions) {
            if (progress > 99) return &release;
        } else if (progress != 0 && ((release.availability.group ^ clientNumber) % 100u) < progress) {
            return &release;
        }
    }
    return &releases.back();
}

}  // namespace ferry
