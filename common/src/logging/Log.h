// The process-wide log: log statements, the sink they go to, and the log file.
//
// A statement is a temporary LogStream made by logging::log (or the LOG macro below):
//     LOG(Info) << "NetQueue: queued " << url;
// When the temporary dies at the end of the statement, one complete line, prefix plus
// message, goes to the current line handler. The prefix reads
//     [Error: 2024-03-05 14:07:09.123456: Widget.cpp(136)]<blank>
// (UTC, six fraction digits, the source file's name only). Debug statements are muted.
// Paths streamed into a statement are written in the form the path sanitiser gives them.
// One statement is one line: line breaks ending it are dropped, and control characters
// inside it are written escaped ("\n", "\t", "\x1B", ...), so outside text cannot forge lines.
// hide() seals the statement's message for the holder of the build's log-sealing key
// (see LogSealing.h); the plain text never leaves the process.
//
// Until a handler is installed (open, setLogHandler, or open(LogHandle&)), lines are kept
// in memory and written out, in order, the moment one is. After the global handle has been
// destroyed at exit, lines are dropped.
//
// Ownership: the globals below live until exit. LogHandle shares one LogSystem; the
// launcher core receives the bootstrap's handle (share()) and writes through it.
// Threads: statements may be made on any thread; each line is handed to the handler under
// the LogSystem's mutex, so lines never interleave. A handler must not log itself.
// open, setLogHandler and resetLogHandler belong to start-up: they may run while other
// threads log, but not while another of them runs. open(LogHandle&) replaces the global
// handle itself: call it before any other thread of the module logs.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filesystem/path.h"

namespace velmora::filesystem {
class base_filesystem;
}

namespace logging {

enum Severity : std::int32_t { Debug = 0, Info = 1, Warning = 2, Error = 3, Fatal = 4 };

// The values of Severity and the names written into log lines, in declaration order.
struct SeverityReflectionInfo {
    static constexpr std::array<Severity, 5> values{Debug, Info, Warning, Error, Fatal};
    static constexpr std::array<std::string_view, 5> names{"Debug", "Info", "Warning", "Error", "Fatal"};
};

// The name of a severity; "INVALID" for a value outside the table.
std::string_view severityName(Severity severity);

// One log statement. Every standard insertion works on it; insertions into a muted or failed
// stream do nothing, and such a stream emits nothing.
class LogStream : public std::ostringstream {
public:
    // Muted: empty prefix, bad bit set at once.
    LogStream();
    // Writes the line prefix into the stream and keeps a copy of it in `prefix`.
    LogStream(Severity severity, std::string_view file, unsigned line);

    // Takes over the text, the stream state, the prefix and the hidden flag; the source is
    // left muted, so a statement is emitted once.
    LogStream(LogStream&& other);
    // The string stream's move assignment (the two stream states are exchanged, the text
    // moves here), then prefix and hidden move here. Attaching a statement to a muted
    // stream this way leaves the statement's temporary muted.
    LogStream& operator=(LogStream&& other);

    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;

    // Emits the line.
    ~LogStream() override;

    // Seals this statement's message; returns the stream for chaining.
    LogStream& hide();

    std::string prefix;
    bool hidden = false;

    // Insertions keep the LogStream type, so a path later in the same statement still gets
    // the sanitised form below (the ostream members would return a plain std::ostream&).
    // The left operand is a template parameter checked first: for `x << statement` with x of
    // another type (the error-report statements) this overload then drops out before the
    // value's constraint is looked at, which would otherwise ask for itself. A temporary
    // statement reaches it through the standard library's inserter for rvalue streams, which
    // hands back the LogStream as an rvalue.
    template <class S, class T>
        requires std::same_as<S, LogStream> && requires(std::ostream& os, const T& value) { os << value; }
    friend LogStream& operator<<(S& stream, const T& value) {
        static_cast<std::ostream&>(stream) << value;
        return stream;
    }
    friend LogStream& operator<<(LogStream& stream, std::ostream& (*manipulator)(std::ostream&)) {
        manipulator(stream);
        return stream;
    }
    friend LogStream& operator<<(LogStream&& stream, std::ostream& (*manipulator)(std::ostream&)) {
        manipulator(stream);
        return stream;
    }
    // A path is written sanitised (util::PathSanitizer), never in full.
    friend LogStream& operator<<(LogStream& stream, const velmora::filesystem::path& path) {
        return stream.writePath(path);
    }
    friend LogStream& operator<<(LogStream&& stream, const velmora::filesystem::path& path) {
        return stream.writePath(path);
    }

private:
    LogStream& writePath(const velmora::filesystem::path& path);
};

using LineHandler = std::function<void(std::string_view)>;

class LogHandle;

// A mutex and the current line handler.
class LogSystem {
public:
    // Under the mutex: installs `handler`, then hands it every line waiting in logBuffer, in
    // order, and empties logBuffer. An empty handler receives nothing; waiting lines then
    // stay in logBuffer for the next handler.
    void setHandler(LineHandler handler);
    // Hands `line` to the handler under the mutex; nothing once exit has begun or while the
    // handler is empty.
    void output(std::string_view line);

private:
    friend void open(LogHandle& other);
    std::mutex mutex;
    LineHandler handler;
};

// Shared ownership of one LogSystem.
class LogHandle {
public:
    // A new LogSystem whose handler appends each line to logBuffer.
    LogHandle();
    LogHandle(const LogHandle&) = default;
    LogHandle& operator=(const LogHandle&) = default;
    // Destroying the global logSystem (at exit) clears isAlive.
    ~LogHandle();

    LogSystem* operator->() const { return system.get(); }
    explicit operator bool() const { return system != nullptr; }

private:
    std::shared_ptr<LogSystem> system;
};

// The process-wide log.
extern LogHandle logSystem;
// Lines logged before a real handler was installed.
extern std::vector<std::string> logBuffer;
// The file handler installed by open, kept for resetLogHandler.
extern LineHandler defaultLogHandler;
// No file, shared handle or custom handler has been installed yet.
extern bool isDefault;
// Cleared when the global logSystem is destroyed at exit; output is dropped afterwards.
extern bool isAlive;

// A statement: muted for Debug, otherwise a stream with the prefix of (severity, file, line).
LogStream log(Severity severity, std::string_view file, unsigned line);

// Opens the log file (its folder created first), truncating it unless `append`, and writes
// every buffered line into it. A symbolic link at the file's name is not followed and a
// FIFO is not waited on: anything but a regular file, like any file that cannot be opened,
// leaves the log unwritten (its lines are dropped), with one line on standard error.
void open(const velmora::filesystem::base_filesystem& fs, const velmora::filesystem::path& file, bool append);
// Writes into the log of `other` from now on (a module handed another module's handle);
// lines this module had buffered go there first.
void open(LogHandle& other);
// The global handle, for handing to the launcher core.
LogHandle& share();
// True once a file, a shared handle or a custom handler is installed.
bool isOpen();
// Installs `handler` (buffered lines go to it first).
void setLogHandler(LineHandler handler);
// Reinstalls the file handler of open (none before open: lines are then dropped).
void resetLogHandler();

}  // namespace logging

// A log statement at the calling line: LOG(Info) << "...";
#define LOG(severity) ::logging::log(::logging::Severity::severity, __FILE__, __LINE__)
