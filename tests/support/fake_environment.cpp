/*
 * Answers questions about the environment from plain members that a test fills in. Keys missing
 * from a table come back as nullopt, and logged lines are collected for the test to read. The real
 * user id is used while uid is unset.
 */
#include "test_support/fake_environment.h"

#include <unistd.h>

namespace velmora::platform {

namespace {
template <class Map>
std::optional<std::string> lookUp(const Map& table, const std::string& key) {
    auto it = table.find(key);
    if (it == table.end()) return std::nullopt;
    return it->second;
}
} // namespace

std::optional<std::string> FakeEnvironment::variable(const std::string& name) const { return lookUp(variables, name); }
std::optional<std::string> FakeEnvironment::readFile(const std::string& file) const { return lookUp(files, file); }
std::optional<std::string> FakeEnvironment::homeFromUserDatabase() const { return userDatabaseHome; }
std::optional<std::string> FakeEnvironment::executableLink() const { return exeLink; }

// An entry in the table wins; otherwise the path is its own answer or nullopt, as
// resolveUnknownToItself says.
std::optional<std::string> FakeEnvironment::resolvePath(const std::string& file) const {
    if (auto found = lookUp(resolved, file)) return found;
    if (resolveUnknownToItself) return file;
    return std::nullopt;
}

std::optional<KernelInfo> FakeEnvironment::kernel() const { return kernelInfo; }
unsigned FakeEnvironment::userId() const { return uid ? *uid : static_cast<unsigned>(getuid()); }
void FakeEnvironment::systemLog(const std::string& line) const { systemLogLines.push_back(line); }

} // namespace velmora::platform
