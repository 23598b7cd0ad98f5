/*
 * Turns path text into a root plus a list of component names, and back again, in three notations:
 * Windows, slash-separated and abstract, where the root is the first name after the slash. The
 * parsers pass through split_into, so joining, trimming, normalizing and comparing work on whole
 * names rather than on separators. Nothing here asks the disk, so links and existence play no
 * part. The comparators at the end give different orders over the same data.
 */
#include "filesystem/path.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <ostream>
#include <utility>

#include <utf8.h>

namespace velmora::filesystem {
namespace {

// Appends the components of text[pos..] split at any of `separators`; "." is dropped.
void split_into(path& out, std::string_view text, std::size_t pos, std::string_view separators) {
    while (pos < text.size()) {
        // Skipping a whole run of separators means no empty component arises: "a//b/./c" gives a,
        // b, c. A ".." is kept, since only lexically_normal resolves it.
        pos = text.find_first_not_of(separators, pos);
        if (pos == std::string_view::npos) {
            break;
        }
        std::size_t end = text.find_first_of(separators, pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view name = text.substr(pos, end - pos);
        if (name != ".") {
            out.components.emplace_back(name);
        }
        pos = end;
    }
}

// The path whose root is `root` and whose components are those of text[start..].
path rooted_split(std::string root, std::string_view text, std::size_t start, std::string_view separators) {
    path result;
    result.root = std::move(root);
    split_into(result, text, start, separators);
    return result;
}

// Treats each wide character as one UTF-16 unit. A surrogate pair becomes one code point, so D83D
// DE00 yields the four bytes F0 9F 98 80; an unpaired surrogate makes utf16to8 throw.
std::string to_utf8(std::wstring_view text) {
    std::u16string units;
    units.reserve(text.size());
    for (wchar_t c : text) {
        auto unit = static_cast<std::uint32_t>(c);
        if (unit > 0xFFFF) {
            // A 32-bit wchar_t holding a full code point is not UTF-16; cutting it to 16
            // bits would silently name a different file.
            throw utf8::invalid_utf16(static_cast<std::uint16_t>(unit & 0xFFFF));
        }
        units.push_back(static_cast<char16_t>(unit));
    }
    std::string out;
    out.reserve(units.size());
    utf8::utf16to8(units.begin(), units.end(), std::back_inserter(out));
    return out;
}

void join_components(std::string& out, const std::vector<std::string>& components, char separator) {
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i != 0) {
            out += separator;
        }
        out += components[i];
    }
}

// Byte-string order: memcmp over the common length, then the shorter first.
int compare_bytes(const std::string& a, const std::string& b) {
    int c = a.compare(b); // std::string::compare is exactly that order for char_traits<char>
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The reference points into p, so it holds only while p is alive and unchanged. A path without
// components answers with its root.
const std::string& last_name(const path& p) {
    return p.components.empty() ? p.root : p.components.back();
}

} // namespace

path path::fromWindowsPath(std::string_view text) {
    if (text.size() >= 2 && text[1] == ':') {
        // The root keeps the character before the colon and drops the colon: "C:\a/b" becomes root
        // "C" with a and b. toWindowsPath puts the colon back.
        return rooted_split(std::string(1, text[0]), text, 2, "\\/");
    }
    if (text.starts_with("\\\\")) {
        return rooted_split("\\\\", text, 2, "\\/");
    }
    return rooted_split({}, text, 0, "\\/");
}

path path::fromUnixyPath(std::string_view text) {
    if (text.starts_with('/')) {
        return rooted_split("/", text, 1, "/");
    }
    return rooted_split({}, text, 0, "/");
}

path path::fromAbstractPath(std::string_view text) {
    if (!text.starts_with('/')) {
        return rooted_split({}, text, 0, "/");
    }
    std::size_t next = text.find('/', 1);
    // Handles "/" and text starting with "//". Without this branch the substr below would yield an
    // empty root and the path would turn relative.
    if (text.size() == 1 || next == 1) {
        return rooted_split("/", text, 1, "/");
    }
    if (next == std::string_view::npos) {
        next = text.size();
    }
    // For "/C/dir/f", next is 2, so the root is "C" and the split from there gives dir and f.
    return rooted_split(std::string(text.substr(1, next - 1)), text, next, "/");
}

// The wide overloads convert first and then follow the narrow rules; an exception from to_utf8
// reaches the caller.
path path::fromWindowsPath(std::wstring_view text) { return fromWindowsPath(to_utf8(text)); }
path path::fromUnixyPath(std::wstring_view text) { return fromUnixyPath(to_utf8(text)); }
path path::fromAbstractPath(std::wstring_view text) { return fromAbstractPath(to_utf8(text)); }

// Whatever the root is, it is written as "/", so root "C" with component a gives "/a". The empty
// path gives ".", which parses back to the empty path because "." is dropped.
std::string path::toUnixyPath() const {
    std::string out;
    if (!root.empty()) {
        out = "/";
    } else if (components.empty()) {
        return ".";
    }
    join_components(out, components, '/');
    return out;
}

std::string path::toWindowsPath() const {
    std::string out;
    if (root == "\\\\") {
        out = root;
        join_components(out, components, '\\');
        return out;
    }
    if (!root.empty()) {
        out = root + ":";
        if (!components.empty()) {
            out += '\\';
        }
    } else if (components.empty()) {
        return ".";
    }
    join_components(out, components, '\\');
    return out;
}

// Mirrors fromAbstractPath. Root "/" with usr gives "///usr", which parses back to the same root
// and component. The empty path gives empty text here, not ".".
std::string path::toAbstractPath() const {
    std::string out;
    if (!root.empty()) {
        out = "/" + root;
        if (!components.empty()) {
            out += '/';
        }
    }
    join_components(out, components, '/');
    return out;
}

path path::operator/(const path& rhs) const {
    if (!rhs.root.empty()) {
        return rhs;
    }
    // Appending to a copy keeps the inserted range valid even when rhs is this same object.
    path result = *this;
    result.components.insert(result.components.end(), rhs.components.begin(), rhs.components.end());
    return result;
}

path path::operator/(const std::string& rhs) const { return *this / fromUnixyPath(rhs); }

path& path::operator/=(const std::string& rhs) {
    // Parses as abstract text, unlike operator/ with a string: "/a/b" replaces the path with root
    // "a" and component b, where operator/ would give root "/" with a and b.
    path parsed = fromAbstractPath(rhs);
    if (!parsed.root.empty()) {
        *this = std::move(parsed);
    } else {
        components.insert(components.end(), std::make_move_iterator(parsed.components.begin()),
                          std::make_move_iterator(parsed.components.end()));
    }
    return *this;
}

path path::parent_path() const {
    // A bare root has the empty path as its parent, so a loop climbing upwards ends there.
    if (components.empty()) {
        return path();
    }
    return path(components.begin(), components.end() - 1, root);
}

void path::erase_first_n(std::size_t n) {
    if (n == 0) {
        return;
    }
    // The count is clamped, so a large n empties the list. Any n above zero also clears the root:
    // root "C" with a, b and n = 1 leaves the relative path b.
    components.erase(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(std::min(n, components.size())));
    root.clear();
}

std::string path::stem() const {
    const std::string& name = last_name(*this);
    std::size_t pos = name.rfind('.');
    // A leading dot does not start an extension: ".profile" is all stem, while "a.tar.gz" splits
    // into "a.tar" and ".gz". extension() uses the same test, so stem plus extension is always the
    // full name.
    if (pos == std::string::npos || pos == 0) {
        return name;
    }
    return name.substr(0, pos);
}

std::string path::extension() const {
    const std::string& name = last_name(*this);
    std::size_t pos = name.rfind('.');
    if (pos == std::string::npos || pos == 0) {
        return std::string();
    }
    return name.substr(pos);
}

path path::lexically_normal() const {
    path result = *this;
    std::vector<std::string>& c = result.components;
    std::size_t i = 0;
    while (i < c.size()) {
        if (c[i] == ".") {
            c.erase(c.begin() + static_cast<std::ptrdiff_t>(i));
        } else if (c[i] == ".." && i > 0 && c[i - 1] != "..") {
            // Removes the name and the ".." after it. For a, b, .., c at i = 2 this leaves a, c,
            // and stepping back to 1 lands on c, the next unread entry.
            c.erase(c.begin() + static_cast<std::ptrdiff_t>(i - 1), c.begin() + static_cast<std::ptrdiff_t>(i + 1));
            --i;
        } else {
            ++i;
        }
    }
    // By now any remaining ".." stands at the front. A rooted path drops them, as nothing lies
    // above the root; a relative path keeps them.
    if (!result.root.empty()) {
        auto first_name = std::find_if(c.begin(), c.end(), [](const std::string& s) { return s != ".."; });
        c.erase(c.begin(), first_name);
    }
    return result;
}

int path::compare(const path& other) const {
    // Comparing name by name differs from comparing text: a/b sorts before a-b, because "a" is
    // shorter than "a-b". A leading part sorts before its extensions.
    if (int c = compare_bytes(root, other.root); c != 0) {
        return c;
    }
    std::size_t shared = std::min(components.size(), other.components.size());
    for (std::size_t i = 0; i < shared; ++i) {
        if (int c = compare_bytes(components[i], other.components[i]); c != 0) {
            return c;
        }
    }
    if (components.size() == other.components.size()) {
        return 0;
    }
    return components.size() < other.components.size() ? -1 : 1;
}

bool fast_path_compare::operator()(const path& a, const path& b) const {
    if (a.components.size() != b.components.size()) {
        return a.components.size() < b.components.size();
    }
    // Starting from the last name separates paths with a long common beginning early. The
    // resulting order is not that of compare, so data sorted by one must not be searched with the
    // other.
    for (std::size_t i = a.components.size(); i-- > 0;) {
        if (int c = compare_bytes(a.components[i], b.components[i]); c != 0) {
            return c < 0;
        }
    }
    return compare_bytes(a.root, b.root) < 0;
}

bool longest_path_first::operator()(const path& a, const path& b) const {
    // Depth counts components, not characters, so entries come before the folders that contain
    // them. compare breaks ties, leaving only identical paths equivalent.
    if (a.components.size() != b.components.size()) {
        return a.components.size() > b.components.size();
    }
    return a.compare(b) < 0;
}

bool shortest_path_first::operator()(const path& a, const path& b) const {
    if (a.components.size() != b.components.size()) {
        return a.components.size() < b.components.size();
    }
    return a.compare(b) < 0;
}

std::ostream& operator<<(std::ostream& os, const path& p) {
    std::string text = p.toUnixyPath();
    if (text.find(' ') != std::string::npos) {
        return os << '\'' << text << '\'';
    }
    return os << text;
}

} // namespace velmora::filesystem
