// Sites for the update tests: release folders published by the publishing library into a
// site folder that the loopback server serves.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "filesystem/filesystem.h"
#include "publish/Publish.h"

namespace update_test {

struct PublishedRelease {
    std::string manifestUrl;
    std::string manifestSha1;
    std::string manifestFile;  // where the site holds it
};

inline std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeAll(const std::filesystem::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

// Publishes `folder` as version 1 of component `name` into siteFolder, served at baseUrl
// (ending in "/"). LZMA copies are offered where they are clearly smaller.
inline PublishedRelease publishRelease(const velmora::filesystem::base_filesystem& fs, const std::string& folder,
                                       const std::string& siteFolder, const std::string& baseUrl,
                                       const std::string& name) {
    std::string error;
    std::optional<publish::Site> site =
        publish::openSite(fs, velmora::filesystem::path::fromUnixyPath(siteFolder), baseUrl, "", error);
    EXPECT_TRUE(site) << error;
    if (!site) return {};
    publish::ReleaseOptions options;
    options.component = name;
    options.version = "1";
    options.threads = 2;
    std::optional<publish::PublishedRelease> published =
        publish::publishRelease(fs, *site, velmora::filesystem::path::fromUnixyPath(folder), options, error);
    EXPECT_TRUE(published) << error;
    if (!published) return {};
    const std::string& url = published->manifest.url;
    return {url, published->manifest.sha1, siteFolder + "/" + url.substr(baseUrl.size())};
}

} // namespace update_test
