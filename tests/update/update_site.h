// Sites for the update tests: a release folder published into a site folder served by the
// loopback server.
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <json/json.h>

#include "lzma_fixture.h"
#include "utils/SHA1.h"

namespace update_test {

// Names a published manifest by its URL and by the SHA-1 of its exact bytes; publishRelease
// derives both from the one text it writes.
struct PublishedRelease {
    std::string manifestUrl;
    std::string manifestSha1;
};

// Binary mode keeps the bytes as stored, so sizes and hashes taken from the result match the file.
// A file that cannot be opened gives an empty string.
inline std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces what the file held. The parent folder must exist already, as opening a stream does not
// create it.
inline void writeAll(const std::filesystem::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

// Publishes `folder` as release `name` into siteFolder, whose content is served at baseUrl.
// Files named in `lzma` also get an LZMA source.
inline PublishedRelease publishRelease(const std::string& folder, const std::string& siteFolder,
                                       const std::string& baseUrl, const std::string& name,
                                       const std::set<std::string>& lzma = {}) {
    namespace stdfs = std::filesystem;
    stdfs::create_directories(stdfs::path(siteFolder) / "content");
    Json::Value files(Json::objectValue);
    for (auto it = stdfs::recursive_directory_iterator(folder); it != stdfs::recursive_directory_iterator(); ++it) {
        const stdfs::path& p = it->path();
        // The path relative to `folder` is the entry's key in the manifest, and the spelling
        // `lzma` must use to select the file.
        const std::string rel = p.lexically_relative(folder).string();
        Json::Value entry(Json::objectValue);
        // Links are tested first and without following them: is_directory follows a link, so a
        // link to a folder would otherwise be listed as a directory.
        if (stdfs::is_symlink(stdfs::symlink_status(p))) {
            entry["type"] = "link";
            entry["target"] = stdfs::read_symlink(p).string();
        } else if (stdfs::is_directory(p)) {
            entry["type"] = "directory";
        } else {
            const std::string data = readAll(p);
            entry["type"] = "file";
            entry["executable"] = (stdfs::status(p).permissions() & stdfs::perms::owner_exec) != stdfs::perms::none;
            // Stores one served form of the file under the SHA-1 of its bytes, so equal contents
            // share a file. For "lzma" the hash and size are those of the compressed bytes.
            auto addDownload = [&](const char* kind, const std::string& served) {
                const std::string sha1 = SHA1::from_string(served);
                writeAll(stdfs::path(siteFolder) / "content" / sha1, served);
                Json::Value download(Json::objectValue);
                download["sha1"] = sha1;
                download["size"] = static_cast<Json::UInt64>(served.size());
                // Plain joining, so baseUrl has to end in "/".
                download["url"] = baseUrl + "content/" + sha1;
                entry["downloads"][kind] = download;
            };
            addDownload("raw", data);
            if (lzma.count(rel)) addDownload("lzma", lzmaCompress(data));
        }
        files[rel] = entry;
    }
    Json::Value root(Json::objectValue);
    root["files"] = files;
    Json::StreamWriterBuilder writer;
    const std::string text = Json::writeString(writer, root);
    writeAll(stdfs::path(siteFolder) / (name + ".json"), text);
    return {baseUrl + name + ".json", SHA1::from_string(text)};
}

} // namespace update_test
