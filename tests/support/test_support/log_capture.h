// Collects the log lines of one test, from any thread, instead of writing them anywhere.
//
//   velmora::test_support::log_capture log;
//   ...  // the code under test logs
//   EXPECT_EQ(log.containing("Couldn't").size(), 1u) << log.all();
//
// While it lives, it is the process's log handler; at its end the lines go nowhere.
// Header-only; a test that includes it links velmora::logging.
// Ownership: owns the lines. Threads: the handler may run on any thread; the readers lock.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/Log.h"

namespace velmora::test_support {

class log_capture {
public:
    log_capture() {
        logging::setLogHandler([this](std::string_view line) {
            std::lock_guard<std::mutex> guard(mutex);
            lines.emplace_back(line);
        });
    }
    ~log_capture() { logging::setLogHandler([](std::string_view) {}); }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    // The lines that contain `text`.
    std::vector<std::string> containing(std::string_view text) const {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<std::string> out;
        for (const auto& line : lines)
            if (line.find(text) != std::string::npos) out.push_back(line);
        return out;
    }
    // Everything captured, one line each, for failure messages.
    std::string all() const {
        std::lock_guard<std::mutex> guard(mutex);
        std::string out;
        for (const auto& line : lines) out += line + "\n";
        return out;
    }

private:
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

} // namespace velmora::test_support
