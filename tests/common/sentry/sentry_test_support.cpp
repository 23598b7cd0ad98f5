/*
 * Checks event bodies by running a Python validator over them. Each body is written to its own
 * file in a temporary folder, and one shell command names the script, the schema and those files.
 * The command's exit status decides the result, and its output becomes the report.
 */
#include "sentry_test_support.h"

#include <cstdio>
#include <fstream>

#include "test_support/temp_dir.h"

namespace sentry_test {

namespace {
std::string quoted(const std::string& text) {
    std::string out(1, '\'');
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'')
            out.append("'\\''");
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}
}  // namespace

std::string schemaViolations(const std::vector<std::string>& bodies) {
    // An empty list counts as a failure, so a test that sent nothing cannot pass by accident.
    if (bodies.empty()) return "no bodies to check";
    velmora::test_support::temp_dir tmp;
    std::string command = "python3 " + quoted(std::string(VELMORA_SOURCE_DIR) + "/tests/common/sentry/check_events.py") +
                          " " + quoted(std::string(VELMORA_SOURCE_DIR) + "/tests/data/sentry/event.schema.json");
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        std::string name = "event";
        name.append(std::to_string(i)).append(".json");
        tmp.write(name, bodies[i]);
        command.push_back(' ');
        command.append(quoted(tmp.str(name)));
    }
    command += " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "cannot start python3";
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = ::pclose(pipe);
    if (status == 0) return {};
    return output.empty() ? "validator failed with status " + std::to_string(status) : output;
}

}  // namespace sentry_test
