// What a folder holds, for comparing trees: every entry below it (relative path) with its
// type, and for a file its content and execute bit, for a link its target. Also the inode
// and modification time of each file, to see which files an update touched.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace update_test {

struct EntrySnapshot {
    char type = '?';       // 'f' file, 'd' folder, 'l' link
    std::string content;   // file content, or link target
    bool executable = false;
    ino_t inode = 0;
    long long mtimeNs = 0;

    // Type, content and execute bit: what an update must make equal.
    bool sameAs(const EntrySnapshot& other) const {
        return type == other.type && content == other.content && executable == other.executable;
    }
};

using TreeSnapshot = std::map<std::string, EntrySnapshot>;

inline TreeSnapshot snapshot(const std::string& folder) {
    TreeSnapshot tree;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) return tree;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::filesystem::path& p = it->path();
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        EntrySnapshot entry;
        if (S_ISLNK(st.st_mode)) {
            entry.type = 'l';
            entry.content = std::filesystem::read_symlink(p, ec).string();
        } else if (S_ISDIR(st.st_mode)) {
            entry.type = 'd';
        } else {
            entry.type = 'f';
            std::ifstream in(p, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            entry.content = text.str();
            entry.executable = (st.st_mode & S_IXUSR) != 0;
            entry.inode = st.st_ino;
            entry.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        }
        tree[p.lexically_relative(folder).string()] = entry;
    }
    return tree;
}

// "" when both trees hold the same entries with the same type, content and execute bit;
// otherwise the first difference.
inline std::string differences(const TreeSnapshot& wanted, const TreeSnapshot& actual) {
    for (const auto& [name, entry] : wanted) {
        auto found = actual.find(name);
        if (found == actual.end()) return "missing: " + name;
        if (!entry.sameAs(found->second)) return "differs: " + name;
    }
    for (const auto& [name, entry] : actual)
        if (!wanted.count(name)) return "unexpected: " + name;
    return "";
}

} // namespace update_test
