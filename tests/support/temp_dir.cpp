/*
 * Gives a test its own directory, created under TMPDIR or /tmp and removed with its contents on
 * destruction. The helpers resolve relative names against path_, which the constructor sets.
 * Failed writes, reads and links are recorded as test failures and the helper still returns,
 * whereas a directory that cannot be created throws.
 */
#include "test_support/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <unistd.h>

namespace velmora::test_support {

namespace stdfs = std::filesystem;

temp_dir::temp_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/velmora-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy;
    // pattern stays intact for the error message.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    }
    // Resolves symbolic links in the base, so that paths built from path_ match those the code
    // under test gets from getcwd or canonical.
    path_ = filesystem::path::fromUnixyPath(stdfs::canonical(buffer.data()).string());
}

temp_dir::~temp_dir() {
    std::error_code ec;
    const stdfs::path root(path_.toUnixyPath());
    // Give back what a test took away, so that the clean-up can go through everything.
    for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
        // The permissions are added before increment descends into the directory. Links are
        // skipped because permissions would follow them and could change a directory outside the
        // tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add, ec);
        }
    }
    stdfs::permissions(root, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    // Errors end up in ec and are dropped, since a destructor must not throw.
    stdfs::remove_all(root, ec);
}

std::string temp_dir::str(std::string_view relative) const {
    return (*this / relative).toUnixyPath();
}

filesystem::path temp_dir::operator/(std::string_view relative) const {
    return path_ / std::string(relative);
}

filesystem::path temp_dir::write(std::string_view relative, std::string_view content) const {
    const filesystem::path p = *this / relative;
    const stdfs::path file(p.toUnixyPath());
    stdfs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        ADD_FAILURE() << "could not write " << file;
    }
    return p;
}

std::string temp_dir::read(std::string_view relative) const {
    const std::string file = str(relative);
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "could not read " << file;
        return {};
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

filesystem::path temp_dir::mkdirs(std::string_view relative) const {
    const filesystem::path p = *this / relative;
    stdfs::create_directories(p.toUnixyPath());
    return p;
}

// The target is stored as given, so it may be relative to the link's folder or not exist at all.
// The link's parent folder must already exist.
filesystem::path temp_dir::symlink(std::string_view relative, std::string_view target) const {
    const filesystem::path p = *this / relative;
    const std::string text = p.toUnixyPath();
    const std::string target_text(target);
    if (::symlink(target_text.c_str(), text.c_str()) != 0) {
        ADD_FAILURE() << "could not link " << text << " -> " << target_text << ": " << std::strerror(errno);
    }
    return p;
}

// Unlike temp_dir::read, takes a full path and returns an empty string for an unreadable file
// without failing the test.
std::string read_file(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool temp_dir::exists(std::string_view relative) const {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link counts as existing.
    return stdfs::symlink_status(str(relative), ec).type() != stdfs::file_type::not_found && !ec;
}

} // namespace velmora::test_support
