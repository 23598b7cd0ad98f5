#include "logging/Log.h"

#include <date/date.h>

#include <chrono>
#include <fstream>
#include <system_error>

#include "filesystem/filesystem.h"
#include "logging/LogSealing.h"
#include "logging/LogTesting.h"
#include "utils/PathSanitizer.h"

namespace logging {

using velmora::filesystem::path;

// Defined before logSystem so that it is destroyed after it: the buffering handler of a
// LogSystem still shared by someone else may run until then.
std::vector<std::string> logBuffer;
LineHandler defaultLogHandler;
bool isDefault = true;
bool isAlive = true;
LogHandle logSystem;

std::string_view severityName(Severity severity) {
    for (std::size_t i = 0; i < SeverityReflectionInfo::values.size(); ++i)
        if (SeverityReflectionInfo::values[i] == severity) return SeverityReflectionInfo::names[i];
    return "INVALID";
}

namespace {

std::string makePrefix(Severity severity, std::string_view file, unsigned line) {
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    const path source = path::fromUnixyPath(file);
    const std::string& name = source.components.empty() ? source.root : source.components.back();

    std::string prefix = "[";
    prefix += severityName(severity);
    prefix += ": ";
    prefix += date::format("%F %T", now);
    prefix += ": ";
    prefix += name;
    prefix += "(";
    prefix += std::to_string(line);
    prefix += ")] ";
    return prefix;
}

}  // namespace

LogStream::LogStream() { setstate(std::ios_base::badbit); }

LogStream::LogStream(Severity severity, std::string_view file, unsigned line)
    : prefix(makePrefix(severity, file, line)) {
    static_cast<std::ostream&>(*this) << prefix;
}

LogStream::LogStream(LogStream&& other)
    : std::ostringstream(std::move(other)), prefix(std::move(other.prefix)), hidden(other.hidden) {
    // A moved-from statement must not emit a second (empty) line, nor lose the seal.
    other.prefix.clear();
    other.hidden = false;
    other.setstate(std::ios_base::badbit);
}

LogStream& LogStream::operator=(LogStream&& other) {
    std::ostringstream::operator=(std::move(other));
    prefix = std::move(other.prefix);
    hidden = other.hidden;
    return *this;
}

LogStream::~LogStream() {
    if (fail() || !isAlive || !logSystem) return;
    try {
        std::string line = std::move(*this).str();
        // A stream that never held a prefix or text (what a move left behind) has no line.
        if (line.empty()) return;
        if (hidden) {
            std::string_view message = line;
            if (message.substr(0, prefix.size()) == prefix)
                message.remove_prefix(prefix.size());
            line = prefix + sealing::processSession().seal(message);
        }
        logSystem->output(line);
    } catch (...) {
        // Logging never fails its caller; a line that cannot be built is lost.
    }
}

LogStream& LogStream::hide() {
    hidden = true;
    return *this;
}

LogStream& LogStream::writePath(const path& p) {
    if (!fail()) static_cast<std::ostream&>(*this) << util::PathSanitizer::getInstance().filter(p);
    return *this;
}

void LogSystem::setHandler(LineHandler newHandler) {
    std::lock_guard<std::mutex> lock(mutex);
    handler = std::move(newHandler);
    if (!handler) return;
    // The buffering handler itself appends to logBuffer: take the lines out first.
    std::vector<std::string> waiting;
    waiting.swap(logBuffer);
    for (const std::string& line : waiting) handler(line);
}

void LogSystem::output(std::string_view line) {
    if (!isAlive) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (handler) handler(line);
}

LogHandle::LogHandle() : system(std::make_shared<LogSystem>()) {
    system->setHandler([](std::string_view line) { logBuffer.emplace_back(line); });
}

LogHandle::~LogHandle() {
    // Only the global handle marks the end of the process; a copy going away (a test's
    // handle, a module's temporary) must not silence the log.
    if (this == &logSystem) isAlive = false;
}

LogStream log(Severity severity, std::string_view file, unsigned line) {
    if (severity == Debug) return LogStream();
    return LogStream(severity, file, line);
}

void open(const velmora::filesystem::base_filesystem& fs, const path& file, bool append) {
    std::error_code scratch;
    fs.recursive_mkdir(file.parent_path(), scratch);

    auto stream = std::make_shared<std::ofstream>(
        file.toUnixyPath(), append ? std::ios_base::out | std::ios_base::app : std::ios_base::out | std::ios_base::trunc);
    defaultLogHandler = [stream](std::string_view line) { *stream << line << std::endl; };
    logSystem->setHandler(defaultLogHandler);
    isDefault = false;
}

void open(LogHandle& other) {
    if (!other) return;
    const LogHandle previous = logSystem;
    logSystem = other;
    isDefault = false;
    if (previous.operator->() == other.operator->()) return;
    // Lines this module buffered before it was handed the handle belong in that log too.
    std::vector<std::string> waiting;
    {
        std::lock_guard<std::mutex> lock(previous->mutex);
        waiting.swap(logBuffer);
    }
    for (const std::string& line : waiting) other->output(line);
}

LogHandle& share() { return logSystem; }

bool isOpen() { return !isDefault; }

void setLogHandler(LineHandler handler) {
    logSystem->setHandler(std::move(handler));
    isDefault = false;
}

void resetLogHandler() { logSystem->setHandler(defaultLogHandler); }

namespace testhooks {

void restart() {
    logSystem = LogHandle();
    logBuffer.clear();
    defaultLogHandler = nullptr;
    isDefault = true;
    isAlive = true;
}

void setSealingPublicKey(std::string readerPublicKeyHex) {
    sealing::processSession().resetForTesting(std::move(readerPublicKeyHex));
}

}  // namespace testhooks

}  // namespace logging
