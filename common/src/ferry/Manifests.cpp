#include "ferry/Manifests.h"

#include <cctype>
#include <exception>
#include <string_view>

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

void registerManifestTypes() {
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

namespace {

// The release manifest as the publishing tool writes it, read straight into the types: no
// JSON tree, no binding by type description, no error locations. It accepts a strict subset
// of what the general reader accepts and gives the very same document: plain strings
// without escapes, sizes as plain decimal integers, the field and type names in the letter
// case they are declared in, each key once. Anything else (an escape, a number in another
// form, an unknown or repeated key, bad syntax, text after the document) makes it give up,
// and the general reader then reads the text and says what is wrong with it. A release
// manifest is read on every update (a Java runtime's is 280 KB): this takes a tenth of the
// time.
class DirectReleaseReader {
public:
    explicit DirectReleaseReader(std::string_view text) : text_(text) {}

    std::optional<ReleaseManifest> read() {
        ReleaseManifest manifest;
        bool files = false;
        const bool ok = object([&](std::string_view key) {
            if (key != "files" || files) return false;
            files = true;
            return fileMap(manifest.files);
        });
        skipSpace();
        if (!ok || at_ != text_.size()) return std::nullopt;
        return manifest;
    }

private:
    void skipSpace() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
            ++at_;
        }
    }
    bool take(char c) {
        skipSpace();
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    // A string without escapes or control characters; a view into the text.
    bool string(std::string_view& out) {
        if (!take('"')) return false;
        const std::size_t start = at_;
        for (; at_ < text_.size(); ++at_) {
            const unsigned char c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                out = text_.substr(start, at_ - start);
                ++at_;
                return true;
            }
            if (c == '\\' || c < 0x20) return false;
        }
        return false;
    }
    bool string(std::string& out) {
        std::string_view view;
        if (!string(view)) return false;
        out.assign(view);
        return true;
    }
    // A plain decimal integer that fits 64 bits unsigned: digits, no sign, no leading zero.
    bool unsignedNumber(std::uint64_t& out) {
        skipSpace();
        const std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        const std::size_t digits = at_ - start;
        if (digits == 0 || digits > 19 || (digits > 1 && text_[start] == '0')) return false;
        if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) return false;
        out = 0;
        for (std::size_t i = start; i < at_; ++i) out = out * 10 + static_cast<std::uint64_t>(text_[i] - '0');
        return true;
    }
    bool word(std::string_view w) {
        skipSpace();
        if (text_.substr(at_, w.size()) != w) return false;
        at_ += w.size();
        // A literal ends where a value may end.
        return at_ == text_.size() || !std::isalnum(static_cast<unsigned char>(text_[at_]));
    }
    bool boolean(bool& out) {
        if (word("true")) return out = true, true;
        if (word("false")) return out = false, true;
        return false;
    }
    // '{' [ key ':' value { ',' key ':' value } ] '}', `member` reading each value.
    template <class F>
    bool object(F&& member) {
        if (!take('{')) return false;
        if (take('}')) return true;
        for (;;) {
            std::string_view key;
            if (!string(key) || !take(':') || !member(key)) return false;
            if (take(',')) continue;
            return take('}');
        }
    }

    bool fileMap(std::map<std::string, SourceEntry>& files) {
        return object([&](std::string_view key) {
            auto [entry, added] = files.try_emplace(std::string(key));
            return added && sourceEntry(entry->second);
        });
    }
    bool sourceEntry(SourceEntry& entry) {
        unsigned seen = 0;
        return object([&](std::string_view key) {
            auto once = [&seen](unsigned bit) { return !(seen & bit) && (seen |= bit); };
            if (key == "downloads")
                return once(1) && object([&](std::string_view name) {
                           auto [download, added] = entry.downloads.try_emplace(std::string(name));
                           return added && downloadable(download->second);
                       });
            if (key == "target") {
                if (!once(2)) return false;
                if (word("null")) {
                    entry.target.reset();
                    return true;
                }
                std::string target;
                if (!string(target)) return false;
                entry.target = std::move(target);
                return true;
            }
            if (key == "executable") return once(4) && boolean(entry.executable);
            if (key == "type") {
                std::string_view type;
                if (!once(8) || !string(type)) return false;
                if (type == "File")
                    entry.type = SourceType::File;
                else if (type == "Directory")
                    entry.type = SourceType::Directory;
                else if (type == "Link")
                    entry.type = SourceType::Link;
                else
                    return false;
                return true;
            }
            return false;
        });
    }
    bool downloadable(Downloadable& download) {
        unsigned seen = 0;
        return object([&](std::string_view key) {
            auto once = [&seen](unsigned bit) { return !(seen & bit) && (seen |= bit); };
            if (key == "sha1") return once(1) && string(download.sha1);
            if (key == "size") return once(2) && unsignedNumber(download.size);
            if (key == "url") return once(4) && string(download.url);
            return false;
        });
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<ReleaseManifest> readReleaseManifestDirectly(std::string_view text) {
    return DirectReleaseReader(text).read();
}

std::optional<ReleaseManifest> readReleaseManifest(const std::string& text) {
    if (std::optional<ReleaseManifest> manifest = readReleaseManifestDirectly(text)) return manifest;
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
