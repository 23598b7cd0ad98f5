// The one path value type of the program and its orderings.
//
// A path is a root plus the list of names between separators, kept apart from any
// operating system's notation. It converts to and from three text forms:
//   - Windows: drive letter ("C:") or two-backslash network prefix, '\' separators;
//   - unixy: POSIX notation, '/' separators; this is what goes to system calls;
//   - abstract: a portable notation that keeps the root text ("///a/b" for the POSIX path
//     /a/b, "/C/a/b" for C:\a\b); this is how paths are stored in files and compared as text.
//
// Invariants kept by every parser: no component is empty or "."; ".." is kept as it is;
// a component never holds a separator of the form it was parsed from. An empty root and no
// components is the empty path, the value failed filesystem operations return.
//
// Ownership: a plain value; copying copies the strings. No cached text form.
// Threads: no shared state; distinct objects may be used on any threads at once.
#pragma once

#include <compare>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::filesystem {

class path {
public:
    // The names between separators, first to last (UTF-8 bytes).
    std::vector<std::string> components;
    // Empty for a relative path; "/" for the POSIX root; a drive letter such as "C" (no
    // colon); "\\\\" (two backslashes) for a network prefix; or any root text an abstract
    // path carried.
    std::string root;

    // The empty path.
    path() = default;

    // From a range of component strings and a root, taken as given (no parsing).
    template <class InputIt>
    path(InputIt first, InputIt last, std::string root_text)
        : components(first, last), root(std::move(root_text)) {}

    // Parsers. Empty text gives the empty path.
    //   fromWindowsPath: "X:" gives root "X"; a leading "\\\\" gives root "\\\\"; both '\' and
    //     '/' separate; a single leading slash or backslash yields a relative path.
    //   fromUnixyPath: a leading '/' gives root "/"; only '/' separates.
    //   fromAbstractPath: "/" or a leading "//" gives root "/"; "/R/..." gives root "R";
    //     no leading '/' is relative; only '/' separates.
    static path fromWindowsPath(std::string_view text);
    static path fromUnixyPath(std::string_view text);
    static path fromAbstractPath(std::string_view text);

    // Wide-string overloads: every wchar_t is one UTF-16 code unit; the text is converted to
    // UTF-8 with utf8-cpp and parsed as above. Invalid UTF-16 throws utf8-cpp's exceptions
    // (utf8::invalid_utf16 "Invalid UTF-16", utf8::invalid_code_point "Invalid code point");
    // a wchar_t above 0xFFFF is not a UTF-16 code unit and throws utf8::invalid_utf16.
    static path fromWindowsPath(std::wstring_view text);
    static path fromUnixyPath(std::wstring_view text);
    static path fromAbstractPath(std::wstring_view text);

    // Formatting. toUnixyPath writes any non-empty root as a leading "/"; a relative path
    // with no components is "."; toAbstractPath of the empty path is "".
    std::string toWindowsPath() const;
    std::string toUnixyPath() const;
    std::string toAbstractPath() const;

    // Joins. A rhs with a non-empty root replaces the whole path; otherwise its components
    // are appended and the left root is kept. The string join parses rhs as unixy text,
    // the in-place string join parses it as abstract text ("/x" thus means root "/" for
    // operator/, root "x" for operator/=).
    path operator/(const path& rhs) const;
    path operator/(const std::string& rhs) const;
    path& operator/=(const std::string& rhs);

    // The same root and all components but the last; no components gives the empty path
    // (the root is dropped too).
    path parent_path() const;

    // Removes the first n components (all if n is at least their number); any n other
    // than 0 also clears the root, leaving a relative path.
    void erase_first_n(std::size_t n);

    // Of the last component (or the root text when there are none): with the last '.' at
    // a position other than 0, stem is the text before it and extension the text from it
    // on; otherwise stem is the whole name and extension is empty (".profile" has no
    // extension; "a.tar.gz" is "a.tar" + ".gz").
    std::string stem() const;
    std::string extension() const;

    // Removes "." and each "name/.." pair; under a non-empty root also the leading ".."
    // components. The root itself never changes.
    path lexically_normal() const;

    // True for the empty path (no root, no components).
    bool empty() const { return root.empty() && components.empty(); }

    // -1, 0 or 1: roots first, then the components pairwise from the first, each as a byte
    // string (a prefix sorts first); with all shared positions equal, fewer components first.
    int compare(const path& other) const;

    friend bool operator==(const path& a, const path& b) { return a.compare(b) == 0; }
    friend std::strong_ordering operator<=>(const path& a, const path& b) {
        return a.compare(b) <=> 0;
    }
};

// Less-than for the path sets and maps of the update engine, whose entries share long
// leading directories: fewer components first; equal counts compare the components from
// the last to the first (memcmp order over the common length, then shorter first); all
// components equal: the roots the same way. A strict weak ordering, not compare's order.
struct fast_path_compare {
    bool operator()(const path& a, const path& b) const;
};

// More components first, equal counts by compare ascending: children before their
// parents (removing directories).
struct longest_path_first {
    bool operator()(const path& a, const path& b) const;
};

// Fewer components first, equal counts by compare ascending: parents before their
// children (creating directories).
struct shortest_path_first {
    bool operator()(const path& a, const path& b) const;
};

// Writes toUnixyPath(), between single quotes when it holds a space character.
std::ostream& operator<<(std::ostream& os, const path& p);

} // namespace velmora::filesystem
