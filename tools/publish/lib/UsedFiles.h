// What a site still uses: the rule that gc applies locally and on a remote. Private to the
// publish library.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "SiteFiles.h"
#include "publish/Publish.h"

namespace publish::detail {

struct UsedFiles {
    std::set<std::string> files;  // relative names in objects/ and manifests/ still named
    std::set<std::pair<std::string, std::string>> listed;  // (component, version) some channel lists
    std::set<std::pair<std::string, std::string>> unused;  // recorded, withdrawn from every channel
};

// The release manifests that every product manifest of the site names, those of recorded
// releases not promoted yet, and every download they name. Empty (with error) when a product
// manifest or a release manifest in use cannot be read.
std::optional<UsedFiles> usedFiles(const velmora::filesystem::base_filesystem& fs, const Site& site,
                                   const SiteRecord& record, std::string& error);

// Regular files directly in objects/ and manifests/, sorted by name; error set when a folder
// cannot be listed.
std::vector<ListedObject> storedFiles(const velmora::filesystem::base_filesystem& fs, const Site& site,
                                      std::string& error);

std::string sameRelease(const std::string& component, const std::string& version);

}  // namespace publish::detail
