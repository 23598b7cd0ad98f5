// An Environment made of tables, for tests (target velmora::platform_fake, tests/support).
//
// Ownership: a plain object; install it with ScopedEnvironment for the test's duration.
// Threads: not synchronised; use it from the test's thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "application/platform/Environment.h"

namespace velmora::platform {

// An environment made of tables, for tests. Unset entries answer "not available"; the user
// id defaults to the real one; system-log lines are collected.
class FakeEnvironment : public Environment {
public:
    std::map<std::string, std::string> variables;
    std::map<std::string, std::string> files;
    std::optional<std::string> userDatabaseHome;
    std::optional<std::string> exeLink;
    // resolvePath answers from this table; paths missing from it resolve to themselves
    // when resolveUnknownToItself is true, else fail.
    std::map<std::string, std::string> resolved;
    bool resolveUnknownToItself = true;
    std::optional<KernelInfo> kernelInfo;
    std::optional<unsigned> uid;
    mutable std::vector<std::string> systemLogLines;
    // The branch and launcher the run sequences take (the real layer: Linux, no Java).
    SystemBranch branch = SystemBranch::Linux;
    bool javaLauncher = false;

    std::optional<std::string> variable(const std::string& name) const override;
    std::optional<std::string> readFile(const std::string& file) const override;
    std::optional<std::string> homeFromUserDatabase() const override;
    std::optional<std::string> executableLink() const override;
    std::optional<std::string> resolvePath(const std::string& file) const override;
    std::optional<KernelInfo> kernel() const override;
    unsigned userId() const override;
    void systemLog(const std::string& line) const override;
    SystemBranch systemBranch() const override { return branch; }
    bool useJavaLauncher() const override { return javaLauncher; }
};

} // namespace velmora::platform
