// A sandboxed start for tests of Settings and the run sequences: the bootstrap stands at
// <tmp>/bundle/bin/tesselon-launcher, the data, cache and home folders lie below <tmp>, the
// environment is a FakeEnvironment, every log line is collected, and the working directory
// (which Settings changes) is restored afterwards.
//
// Header-only; a test that includes it links velmora::platform_fake and velmora::logging.
// Ownership: the fixture owns its folder and environment. Threads: one test thread.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/fake_environment.h"
#include "logging/Log.h"
#include "logging/LogTesting.h"
#include "test_support/temp_dir.h"

namespace velmora::test_support {

// Whether some other open file description holds a lock on `file` (a lock file of a start).
inline bool held_elsewhere(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return busy;
}

class bootstrap_sandbox_test : public ::testing::Test {
protected:
    temp_dir tmp;
    platform::FakeEnvironment env;
    std::optional<platform::ScopedEnvironment> scope;
    std::vector<std::string> logLines;
    std::string savedCwd;

    void SetUp() override {
        char buffer[4096];
        ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
        savedCwd = buffer;
        tmp.write("bundle/bin/tesselon-launcher", "");
        env.exeLink = tmp.str("bundle/bin/tesselon-launcher");
        env.variables["XDG_DATA_HOME"] = tmp.str("data");
        env.variables["XDG_CACHE_HOME"] = tmp.str("cache");
        env.variables["HOME"] = tmp.str("home");
        scope.emplace(env);
        logging::setLogHandler([this](std::string_view line) { logLines.emplace_back(line); });
    }
    void TearDown() override {
        logging::testhooks::restart();
        ASSERT_EQ(::chdir(savedCwd.c_str()), 0);
    }

    // Whether some collected log line contains `text`.
    bool logged(const std::string& text) const {
        for (const std::string& line : logLines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
};

} // namespace velmora::test_support
