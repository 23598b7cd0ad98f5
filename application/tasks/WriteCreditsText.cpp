// Build step: writes the C++ source that defines SERIALIZED_CREDITS, the text of the
// credits as a process that has not used them would serialise them.
//
//   velmora_write_credits_text <output.cpp>
//
// The file is written beside and renamed over the output only when its content changed, so
// an unchanged text recompiles nothing. Exit status 0 on success, 1 otherwise.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "application/tasks/Credits.h"

namespace {

// `text` as C++ string literals of about 100 characters, one a line. The quote, the
// backslash, line feed and tab are escaped as usual; every other byte that is not
// printable ASCII as a three-digit octal escape (which, unlike a hexadecimal one, cannot
// run into the next character).
std::string literalOf(const std::string& text) {
    std::string out = "\"";
    std::size_t column = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
            column += 2;
        } else if (c == '\n' || c == '\t') {
            out += c == '\n' ? "\\n" : "\\t";
            column += 2;
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += c;
            ++column;
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03o", byte);
            out += escape;
            column += 4;
        }
        if (column >= 100) {
            out += "\"\n    \"";
            column = 0;
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output.cpp>\n", argv[0]);
        return 1;
    }
    registerLicenseTypes();
    const std::string source =
        "// Generated at build time by WriteCreditsText.cpp: the credits as the launcher core gets them.\n"
        "#include \"application/tasks/Credits.h\"\n\n"
        "extern const char SERIALIZED_CREDITS[] =\n    " +
        literalOf(serializeCredits(getCredits())) + ";\n";

    const std::string output = argv[1];
    std::ifstream existing(output, std::ios::binary);
    if (existing && std::string(std::istreambuf_iterator<char>(existing), {}) == source) return 0;
    const std::string next = output + ".new";
    {
        std::ofstream out(next, std::ios::binary | std::ios::trunc);
        out << source;
        if (!out.flush()) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], next.c_str());
            return 1;
        }
    }
    if (std::rename(next.c_str(), output.c_str()) != 0) {
        std::fprintf(stderr, "%s: cannot replace %s\n", argv[0], output.c_str());
        return 1;
    }
    return 0;
}
