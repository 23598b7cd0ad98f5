#include "logging/Log.h"

#include <date/date.h>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <system_error>

#include "filesystem/filesystem.h"
#include "filesystem/retry.h"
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

// The last component of a unixy path (what path::fromUnixyPath would give as its last
// component, or its root), without building the path: every statement needs it.
std::string_view lastComponent(std::string_view file) {
    std::size_t end = file.size();
    while (end > 0) {
        const std::size_t slash = file.rfind('/', end - 1);
        const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
        const std::string_view name = file.substr(start, end - start);
        if (!name.empty() && name != ".") return name;
        if (start == 0) break;
        end = start - 1;
    }
    return !file.empty() && file.front() == '/' ? "/" : "";
}

// "%F %T" of the date library with six fraction digits, formatted by hand: a statement is
// made for every file an inspection looks at, and a formatting stream costs more than the
// rest of the statement.
void appendTime(std::string& out, std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> now) {
    const auto day = std::chrono::floor<date::days>(now);
    const date::year_month_day ymd{day};
    const int year = static_cast<int>(ymd.year());
    if (year < 0 || year > 9999) {
        out += date::format("%F %T", now);
        return;
    }
    const std::int64_t micros = (now - day).count();
    char text[] = "0000-00-00 00:00:00.000000";
    auto put = [&text](std::size_t at, std::int64_t value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value /= 10) text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    };
    put(0, year, 4);
    put(5, static_cast<unsigned>(ymd.month()), 2);
    put(8, static_cast<unsigned>(ymd.day()), 2);
    put(11, micros / 3600000000, 2);
    put(14, micros / 60000000 % 60, 2);
    put(17, micros / 1000000 % 60, 2);
    put(20, micros % 1000000, 6);
    out.append(text, sizeof text - 1);
}

std::string makePrefix(Severity severity, std::string_view file, unsigned line) {
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    const std::string_view name = lastComponent(file);

    std::string prefix = "[";
    prefix.reserve(64 + name.size());
    prefix += severityName(severity);
    prefix += ": ";
    appendTime(prefix, now);
    prefix += ": ";
    prefix += name;
    prefix += "(";
    prefix += std::to_string(line);
    prefix += ")] ";
    return prefix;
}

// One statement is one line: line breaks at its end only end the line, and every other
// control character is written escaped ("\n", "\r", "\t", "\xHH"), so a text from outside
// (a locale, a path, a server's reply) can neither forge a line nor break one.
std::string asOneLine(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    auto isControl = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
    if (std::none_of(line.begin(), line.end(), isControl)) return line;
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(line.size() + 16);
    for (char c : line) {
        if (!isControl(c)) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        }
    }
    return out;
}

// The open log file. Each line is one write() of the line and its line feed.
class LogFile {
public:
    explicit LogFile(int descriptor) : fd(descriptor) {}
    ~LogFile() { ::close(fd); }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    void write(std::string_view line) {
        std::string text;
        text.reserve(line.size() + 1);
        text.append(line);
        text += '\n';
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n =
                velmora::filesystem::retry_interrupted([&] { return ::write(fd, text.data() + done, text.size() - done); });
            if (n <= 0) return;  // a full disk loses the line; logging never fails its caller
            done += static_cast<std::size_t>(n);
        }
    }

private:
    int fd;
};

// Opens the log file without following a link standing at its name and without waiting
// for a reader of a FIFO; anything but a regular file is closed again. -1 with the reason
// in `why` on failure.
int openLogFile(const std::string& name, bool append, std::string& why) {
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND : 0);
    const int fd = velmora::filesystem::retry_interrupted([&] { return ::open(name.c_str(), flags, 0666); });
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP)
            why = "a symbolic link stands at its name";
        else if (error == ENXIO)
            why = "it is not a regular file";
        else
            why = std::strerror(error);
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        why = "it is not a regular file";
        ::close(fd);
        return -1;
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    if (!append && ::ftruncate(fd, 0) != 0) {
        why = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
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
        std::string line = asOneLine(std::move(*this).str());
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

    std::string why;
    const int fd = openLogFile(file.toUnixyPath(), append, why);
    if (fd < 0) {
        // The run goes on without a log file; its lines are dropped rather than kept in memory.
        std::cerr << "The log file " << file.toUnixyPath() << " is not written: " << why << "\n";
        defaultLogHandler = [](std::string_view) {};
    } else {
        auto output = std::make_shared<LogFile>(fd);
        defaultLogHandler = [output](std::string_view line) { output->write(line); };
    }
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
