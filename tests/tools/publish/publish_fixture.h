// The fixture of the publishing library's tests: a site in a temporary folder, served (in
// name) at kBase, and trees to publish into it.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <random>
#include <string>

#include "filesystem/directory_iterator.h"
#include "filesystem/posix_filesystem.h"
#include "publish/Publish.h"
#include "test_support/failing_filesystem.h"
#include "test_support/temp_dir.h"
#include "utils/LZMADecoder.h"

namespace publish_test {



inline constexpr const char* kBase = "https://127.0.0.1:8443/";

inline std::string text(std::size_t size, unsigned seed) {
    static const char* words[] = {"launcher ", "release ", "manifest ", "content ", "folder\n"};
    std::mt19937 random(seed);
    std::string out;
    while (out.size() < size) out += words[random() % 5];
    out.resize(size);
    return out;
}

inline std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

inline std::string decoded(const std::string& stream) {
    std::string out;
    LZMADecoder decoder([&](std::string_view chunk) {
        out.append(chunk);
        return true;
    });
    if (!decoder.write(stream) || !decoder.finish()) return "<not decodable>";
    return out;
}

inline publish::ReleaseOptions optionsFor(const std::string& component, const std::string& version) {
    publish::ReleaseOptions options;
    options.component = component;
    options.version = version;
    return options;
}

class Publishing : public ::testing::Test {
public:
    void SetUp() override {
        ferry::registerManifestTypes();
        site.folder = tmp / "site";
        site.baseUrl = kBase;
    }

    // What a URL of the site serves.
    std::string served(const std::string& url) {
        EXPECT_EQ(url.rfind(kBase, 0), 0u) << url;
        return tmp.read("site/" + url.substr(std::string(kBase).size()));
    }

    std::optional<publish::PublishedRelease> publish(const std::string& folder, const std::string& component,
                                                     const std::string& version) {
        publish::ReleaseOptions options = optionsFor(component, version);
        options.released = "2026-12-19T00:00:00Z";
        error.clear();
        return publish::publishRelease(fs, site, tmp / folder, options, error);
    }

    // The tree of the main case: nested folders, an empty file and folder, an executable, a
    // link inside, names with spaces and letters beyond ASCII, contents that shrink and not.
    void writeTree(const std::string& root, unsigned seed = 1) {
        tmp.write(root + "/bin/run", "#!/bin/sh\necho run\n");
        ::chmod(tmp.str(root + "/bin/run").c_str(), 0755);
        tmp.write(root + "/lib/deep/er/text file.txt", text(300000, seed));
        tmp.write(root + "/lib/noise.bin", noise(70000, seed));
        tmp.write(root + "/lib/Grüße ñ 日本.txt", text(5000, seed + 1));
        tmp.write(root + "/empty", "");
        tmp.mkdirs(root + "/empty folder");
        tmp.symlink(root + "/lib/current", "deep/er/text file.txt");
        tmp.symlink(root + "/bin/lib", "../lib");
    }

    // Every regular file of the site, relative name -> content.
    std::map<std::string, std::string> snapshot() {
        std::map<std::string, std::string> files;
        std::error_code ec;
        if (!tmp.exists("site")) return files;
        for (velmora::filesystem::recursive_directory_iterator it(fs, site.folder, ec), end; it != end; ++it)
            if (it->status.type == velmora::filesystem::file_type::regular) {
                const std::string name = it->path.toUnixyPath().substr(tmp.str("site").size() + 1);
                files[name] = tmp.read("site/" + name);
            }
        return files;
    }

    velmora::test_support::temp_dir tmp;
    velmora::filesystem::posix_filesystem fs;
    publish::Site site;
    std::string error;
};


}  // namespace publish_test
