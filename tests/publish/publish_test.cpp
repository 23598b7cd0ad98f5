/*
 * Publishes a generated folder tree into a temporary site and reads it back as a client would: the
 * manifest first, then the downloads it names. The fixture holds the temp folder, the site and the
 * last error. The test compares the parsed manifest with an inspection of the source folder and
 * with the bytes on disk, then runs the publisher's check over the result. The site's folder and
 * base URL must be set before publishing, because served URLs are mapped back to files through
 * them.
 */
#include "publish/Publish.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>
#include <string>

#include "ferry/Release.h"
#include "filesystem/posix_filesystem.h"
#include "test_support/failing_filesystem.h"
#include "test_support/temp_dir.h"
#include "utils/LZMADecoder.h"
#include "utils/SHA1.h"

namespace {

using velmora::filesystem::path;
using velmora::test_support::fs_call;

constexpr const char* kBase = "https://127.0.0.1:8443/";

// Words from a list of five repeat constantly, which is what lets LZMA shrink the result. The last
// word is cut to reach exactly the size asked for, and equal seeds give equal text.
std::string text(std::size_t size, unsigned seed) {
    static const char* words[] = {"launcher ", "release ", "manifest ", "content ", "folder\n"};
    std::mt19937 random(seed);
    std::string out;
    while (out.size() < size) out += words[random() % 5];
    out.resize(size);
    return out;
}

// Keeps the low byte of each generator value, so the bytes hold no pattern for LZMA to use; the
// seed makes them repeatable.
std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

std::string decoded(const std::string& stream) {
    std::string out;
    LZMADecoder decoder([&](std::string_view chunk) {
        out.append(chunk);
        return true;
    });
    // A stream that fails yields this marker in place of partial output, so the comparison with
    // the raw content fails with a readable value.
    if (!decoder.write(stream) || !decoder.finish()) return "<not decodable>";
    return out;
}

class Publishing : public ::testing::Test {
protected:
    void SetUp() override {
        ferry::init();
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
        publish::ReleaseOptions options;
        options.component = component;
        options.version = version;
        options.released = "2026-12-19T00:00:00Z";
        // A message left by an earlier call would otherwise be printed for this one.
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
        // The different seed matters: with the same one this text would be just the first 5000
        // bytes of the larger file.
        tmp.write(root + "/lib/Grüße ñ 日本.txt", text(5000, seed + 1));
        tmp.write(root + "/empty", "");
        tmp.mkdirs(root + "/empty folder");
        tmp.symlink(root + "/lib/current", "deep/er/text file.txt");
        // A link to a folder: were it followed, the contents of lib would be counted twice and the
        // totals in the test would not hold.
        tmp.symlink(root + "/bin/lib", "../lib");
    }

    velmora::test_support::temp_dir tmp;
    velmora::filesystem::posix_filesystem fs;
    publish::Site site;
    std::string error;
};

TEST_F(Publishing, aTreeReadsBackWithTheClientsReadersAndEveryCopyDecodesToItsContent) {
    writeTree("tree");
    auto published = publish("tree", "jre-x64", "17.0.1");
    ASSERT_TRUE(published) << error;
    // bin/run, the two texts, the noise and the empty file make 5. The directories are bin, lib,
    // lib/deep, lib/deep/er and the empty folder, so the root itself is not counted.
    EXPECT_EQ(published->files, 5u);
    EXPECT_EQ(published->links, 2u);
    EXPECT_EQ(published->directories, 5u);

    // The manifest is served under its own SHA-1 with the size printed.
    const std::string manifestText = served(published->manifest.url);
    EXPECT_EQ(SHA1::from_string(manifestText), published->manifest.sha1);
    EXPECT_EQ(manifestText.size(), published->manifest.size);
    EXPECT_NE(published->manifest.url.find(published->manifest.sha1), std::string::npos);

    auto manifest = ferry::readReleaseManifest(manifestText);
    ASSERT_TRUE(manifest);
    const ferry::release release = ferry::release::fromFerryManifest(*manifest);
    ASSERT_TRUE(release.valid);

    std::error_code ec;
    const ferry::release folder = ferry::release::fromInspectedFolder(fs, tmp / "tree", ec);
    ASSERT_TRUE(folder.valid);
    EXPECT_EQ(release.directories, folder.directories);
    EXPECT_EQ(release.links, folder.links);
    // Equal counts plus a lookup of each source file rule out extra files in the manifest as well
    // as missing ones.
    ASSERT_EQ(release.files.size(), folder.files.size());
    for (const auto& [p, file] : folder.files) {
        auto found = release.files.find(p);
        ASSERT_NE(found, release.files.end()) << p.toUnixyPath();
        EXPECT_EQ(found->second.sha1, file.sha1) << p.toUnixyPath();
        EXPECT_EQ(found->second.size, file.size) << p.toUnixyPath();
        EXPECT_EQ(found->second.permissions, file.permissions) << p.toUnixyPath();
    }
    EXPECT_EQ(release.files.at(path::fromUnixyPath("bin/run")).permissions, ferry::permissions::executable);
    EXPECT_TRUE(release.directories.contains(path::fromUnixyPath("empty folder")));

    // Every download is served as the manifest says; every LZMA copy decodes to its content.
    std::size_t lzmaCopies = 0;
    for (const auto& [key, entry] : manifest->files) {
        if (entry.type != ferry::SourceType::File) continue;
        const std::string raw = served(entry.downloads.at("raw").url);
        EXPECT_EQ(raw, tmp.read("tree/" + key)) << key;
        for (const auto& [kind, download] : entry.downloads) {
            const std::string bytes = served(download.url);
            EXPECT_EQ(SHA1::from_string(bytes), download.sha1) << key << " " << kind;
            EXPECT_EQ(bytes.size(), download.size) << key << " " << kind;
            if (kind == "lzma") {
                ++lzmaCopies;
                EXPECT_EQ(decoded(bytes), raw) << key;
                // Integer form of "at most 90 percent": a copy of the 5000-byte text may take up
                // to 4500 bytes, as 4500 * 10 equals 5000 * 9.
                EXPECT_LE(bytes.size() * 10, raw.size() * 9) << key;
            }
        }
    }
    // The two text files shrink; the noise, the script and the empty file do not.
    EXPECT_EQ(lzmaCopies, 2u);
    EXPECT_FALSE(manifest->files.at("lib/noise.bin").downloads.contains("lzma"));

    const publish::CheckReport check = publish::checkSite(fs, site);
    EXPECT_TRUE(check.ok()) << ::testing::PrintToString(check.problems);
}

}  // namespace
