// Hand-built releases for the tests: a valid release with the root directory, to which
// files, links and directories are added with their ancestors, like a release read from a
// manifest. A file added without an explicit source gets one raw source at
// https://h/<sha1> of its size.
#pragma once

#include <string>

#include "ferry/Release.h"

namespace ferry::test {

struct ReleaseBuilder {
    release r;
    bool sourcesGiven = false;

    ReleaseBuilder() {
        r.valid = true;
        r.directories.insert(velmora::filesystem::path());
    }

    ReleaseBuilder& file(const std::string& p, const std::string& sha1, bool executable = false,
                         std::uint64_t size = 1) {
        const auto at = velmora::filesystem::path::fromUnixyPath(p);
        ancestors(at);
        r.files[at] = file_entry{sha1, executable ? permissions::executable : permissions::not_executable, size};
        if (!sourcesGiven && !sha1.empty())
            r.sources[sha1].insert(source_entry{source_kind::Download, CompressionType::Raw, sha1, "https://h/" + sha1, size});
        return *this;
    }
    ReleaseBuilder& dir(const std::string& p) {
        const auto at = velmora::filesystem::path::fromUnixyPath(p);
        ancestors(at);
        r.directories.insert(at);
        return *this;
    }
    ReleaseBuilder& link(const std::string& p, const std::string& target) {
        const auto at = velmora::filesystem::path::fromUnixyPath(p);
        ancestors(at);
        r.links[at] = velmora::filesystem::path::fromUnixyPath(target);
        return *this;
    }
    // Replaces the automatic raw sources of sha1 by the sources given this way.
    ReleaseBuilder& source(const std::string& sha1, CompressionType compression, std::uint64_t size,
                           const std::string& sourceSha1) {
        if (!sourcesGiven) r.sources.erase(sha1);
        sourcesGiven = true;
        r.sources[sha1].insert(source_entry{source_kind::Download, compression, sourceSha1, "https://h/" + sourceSha1, size});
        return *this;
    }
    ReleaseBuilder& withoutSources() {
        r.sources.clear();
        return *this;
    }
    ReleaseBuilder& invalid() {
        r.valid = false;
        return *this;
    }

private:
    void ancestors(const velmora::filesystem::path& p) {
        for (auto up = p.parent_path(); !up.components.empty(); up = up.parent_path()) r.directories.insert(up);
    }
};

}  // namespace ferry::test
