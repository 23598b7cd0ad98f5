// Collects the log lines of one test (from any thread) instead of writing them anywhere.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/Log.h"

namespace ferry::test {

class LogCapture {
public:
    LogCapture() {
        logging::setLogHandler([this](std::string_view line) {
            std::lock_guard<std::mutex> guard(mutex);
            lines.emplace_back(line);
        });
    }
    ~LogCapture() {
        logging::setLogHandler([](std::string_view) {});
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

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

}  // namespace ferry::test
