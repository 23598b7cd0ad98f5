#include "application/LogHistory.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "logging/Log.h"

using velmora::filesystem::base_filesystem;
using velmora::filesystem::file_type;
using velmora::filesystem::path;

path previousLogPath(const path& log, int generation) {
    path result = log;
    if (result.components.empty()) return result;
    result.components.back() = log.stem() + "." + std::to_string(generation) + log.extension();
    return result;
}

bool keepPreviousLogs(const base_filesystem& fs, const path& log, int kept) {
    std::error_code ec;
    if (kept < 1 || fs.symlink_status(log, ec).type != file_type::regular) return true;

    bool ok = true;
    // Oldest first, so that every rename lands on a name that was just moved away (or on
    // the oldest generation, which it replaces).
    for (int generation = kept; generation >= 1; --generation) {
        const path from = generation == 1 ? log : previousLogPath(log, generation - 1);
        const path to = previousLogPath(log, generation);
        if (!fs.rename(from, to, ec) && ec != std::errc::no_such_file_or_directory) {
            LOG(Warning) << "Could not keep the previous log " << from << " as " << to << ": " << ec.message();
            ok = false;
        }
    }
    return ok;
}
