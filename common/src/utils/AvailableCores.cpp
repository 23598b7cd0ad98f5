#include "utils/AvailableCores.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <thread>
#include <vector>

#include "filesystem/posix_filesystem.h"

namespace util {

namespace {

// CPUs in the calling thread's affinity mask, 0 when it cannot be read. The mask is asked
// with a set of 1024 CPUs first and a larger one while the kernel answers EINVAL (it has
// more CPUs than the set holds).
unsigned affinityCount() {
    for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t{1} << 22); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return 0;
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set);
        const int rc = sched_getaffinity(0, bytes, set);
        const int err = errno;
        const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return static_cast<unsigned>(count);
        if (err != EINVAL) return 0;
    }
    return 0;
}

// A small file of /proc or /sys whole (their sizes read as 0, so it is read to its end).
std::optional<std::string> readSystemFile(const std::string& name) {
    velmora::filesystem::posix_filesystem fs;
    std::error_code ec;
    velmora::filesystem::file_handle handle = fs.open_file(velmora::filesystem::path::fromUnixyPath(name), "rb", ec);
    if (!handle.file) return std::nullopt;
    std::string text, piece;
    bool ok = true;
    while ((ok = fs.read_file(handle, piece, 4096, ec)) && !piece.empty() && text.size() < (std::size_t{1} << 24))
        text += piece;
    fs.close_file(handle, ec);
    if (!ok) return std::nullopt;
    return text;
}

// Undoes the octal escapes (\040 for a space) of a mountinfo field.
std::string unescapeMountField(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view digits = field.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out += static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) | (digits[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(' ', at);
        if (start == std::string_view::npos) break;
        const std::size_t end = std::min(line.find(' ', start), line.size());
        fields.push_back(line.substr(start, end - start));
        at = end;
    }
    return fields;
}

template <class F>
void forEachLine(std::string_view text, F&& f) {
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        f(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
}

// "a/b/c" -> {"a", "b", "c"}; empty names (doubled or trailing slashes) are dropped.
std::vector<std::string_view> pathNames(std::string_view p) {
    std::vector<std::string_view> names;
    std::size_t at = 0;
    while (at <= p.size()) {
        const std::size_t end = std::min(p.find('/', at), p.size());
        if (end > at) names.push_back(p.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

}  // namespace

namespace cores_detail {

std::optional<unsigned> coresOfCpuMax(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    const std::vector<std::string_view> fields = splitFields(text);
    if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
    std::uint64_t quota = 0, period = 0;
    auto number = [](std::string_view s, std::uint64_t& out) {
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        return ec == std::errc() && end == s.data() + s.size();
    };
    if (!number(fields[0], quota) || !number(fields[1], period) || quota == 0 || period == 0) return std::nullopt;
    const std::uint64_t cores = quota / period + (quota % period != 0 ? 1 : 0);
    return static_cast<unsigned>(std::min<std::uint64_t>(cores, 1u << 20));
}

std::optional<unsigned> cgroupCpuLimit(std::string_view procSelfCgroup, std::string_view mountinfo,
                                       const std::function<std::optional<std::string>(const std::string&)>& readFile) {
    // The unified hierarchy's line is "0::/path".
    std::optional<std::string_view> own;
    forEachLine(procSelfCgroup, [&](std::string_view line) {
        if (line.substr(0, 3) == "0::") own = line.substr(3);
    });
    if (!own) return std::nullopt;
    const std::vector<std::string_view> ownNames = pathNames(*own);

    // The first cgroup2 mount whose root holds the process's cgroup. A mountinfo line is
    // "id parent major:minor root mountpoint options [optional...] - fstype source super".
    std::optional<std::string> folder;
    std::size_t below = 0;  // names of the process's cgroup under the mount's root
    forEachLine(mountinfo, [&](std::string_view line) {
        if (folder) return;
        const std::vector<std::string_view> fields = splitFields(line);
        const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
        if (fields.size() < 6 || dash == fields.end() || dash + 1 == fields.end() || *(dash + 1) != "cgroup2") return;
        const std::string root = unescapeMountField(fields[3]);
        const std::vector<std::string_view> rootNames = pathNames(root);
        if (rootNames.size() > ownNames.size() || !std::equal(rootNames.begin(), rootNames.end(), ownNames.begin()))
            return;
        std::string mountPoint = unescapeMountField(fields[4]);
        for (std::size_t i = rootNames.size(); i < ownNames.size(); ++i) {
            if (ownNames[i] == "..") return;  // never leave the mount
            mountPoint += '/';
            mountPoint.append(ownNames[i]);
        }
        folder = std::move(mountPoint);
        below = ownNames.size() - rootNames.size();
    });
    if (!folder) return std::nullopt;

    // Every cgroup on the way up limits the process; the tightest quota counts.
    std::optional<unsigned> limit;
    std::string at = *folder;
    for (std::size_t level = 0;; ++level) {
        if (std::optional<std::string> text = readFile(at + "/cpu.max"))
            if (std::optional<unsigned> cores = coresOfCpuMax(*text)) limit = limit ? std::min(*limit, *cores) : *cores;
        if (level == below) break;
        at.erase(at.rfind('/'));
    }
    return limit;
}

}  // namespace cores_detail

unsigned availableCores() {
    static const std::optional<unsigned> quota = [] {
        const std::optional<std::string> cgroup = readSystemFile("/proc/self/cgroup");
        const std::optional<std::string> mountinfo = cgroup ? readSystemFile("/proc/self/mountinfo") : std::nullopt;
        if (!cgroup || !mountinfo) return std::optional<unsigned>();
        return cores_detail::cgroupCpuLimit(*cgroup, *mountinfo, readSystemFile);
    }();
    unsigned cores = affinityCount();
    if (cores == 0) cores = std::thread::hardware_concurrency();
    if (cores == 0) cores = 1;
    if (quota) cores = std::min(cores, std::max(*quota, 1u));
    return cores;
}

unsigned threadsWithinCores(unsigned wanted) { return std::max(1u, std::min(wanted, availableCores())); }

}  // namespace util
