// The site the tests of whole chains of installed bootstraps update from: the trees
// trees/bootstrap, trees/core and trees/jre below the test's folder, published into
// <tmp>/site as launcher-bootstrap 2, launcher-core-v2 1.0 and jre-x64 17.0.1 and offered in
// full on the channel "release".
//
//   ASSERT_NO_FATAL_FAILURE(publish_chain_site(fs, tmp, "http://updates.tesselon.test/", MANIFEST_URL));
//
// Header-only; a test that includes it links velmora::publish. A step that fails is a fatal
// failure of the current test. Threads: one test thread.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "filesystem/filesystem.h"
#include "publish/Publish.h"
#include "test_support/temp_dir.h"

namespace velmora::test_support {

// `manifestUrl`: the product manifest's URL, which starts with the site's URL `base`.
inline void publish_chain_site(const filesystem::base_filesystem& fs, const temp_dir& tmp, const std::string& base,
                               const std::string& manifestUrl) {
    std::string error;
    std::optional<publish::Site> site = publish::openSite(fs, tmp / "site", base, manifestUrl.substr(base.size()), error);
    ASSERT_TRUE(site) << error;
    for (const auto& [component, version, tree] :
         {std::tuple{"launcher-bootstrap", "2", "bootstrap"}, std::tuple{"launcher-core-v2", "1.0", "core"},
          std::tuple{"jre-x64", "17.0.1", "jre"}}) {
        publish::ReleaseOptions options;
        options.component = component;
        options.version = version;
        options.threads = 2;
        // Compressing the executables would take longer than the starts together.
        options.lzma = std::string(tree) == "jre";
        ASSERT_TRUE(publish::publishRelease(fs, *site, tmp / ("trees/" + std::string(tree)), options, error)) << error;
        ASSERT_TRUE(publish::promoteRelease(fs, *site, "release", component, version, {}, error)) << error;
    }
}

} // namespace velmora::test_support
