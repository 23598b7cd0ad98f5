#include "utils/PathSanitizer.h"

#include "utils/StringUtils.h"

namespace util {

using velmora::filesystem::path;

PathSanitizer& PathSanitizer::getInstance() {
    static PathSanitizer instance;
    return instance;
}

void PathSanitizer::addFilter(const path& prefix, const std::string& replacement) {
    std::lock_guard<std::mutex> lock(mutex);
    filters[prefix] = replacement;
}

std::string PathSanitizer::filter(const path& p) {
    if (p.empty()) return {};

    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [prefix, replacement] : filters) {
            if (!pathHasPrefix(p, prefix)) continue;
            const std::string text = p.toUnixyPath();
            // The cut is measured on p's own leading folders, not on the filter's text:
            // roots are ignored when matching, and a filter whose root differs from p's
            // (relative against absolute) would otherwise cut one character too many or
            // too few and leave part of the hidden folder in the output.
            std::size_t cut = 0;
            if (!prefix.components.empty()) {
                const path lead(p.components.begin(),
                                p.components.begin() + static_cast<std::ptrdiff_t>(prefix.components.size()),
                                p.root);
                cut = lead.toUnixyPath().size();
            } else if (!p.root.empty()) {
                cut = 1;  // the leading "/"
            }
            return replacement + text.substr(cut);
        }
    }

    const path rootOnly = path::fromAbstractPath("/" + p.root);
    const std::string& last = p.components.empty() ? p.root : p.components.back();
    return ((rootOnly / std::string(DEFAULT_REPLACEMENT)) / last).toUnixyPath();
}

}  // namespace util
