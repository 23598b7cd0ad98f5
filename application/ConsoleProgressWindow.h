// The updater's progress window without a desktop: progress on standard error.
//
// Every line begins "tesselon-updater: " and then the title without its "...", a colon and
// what is going on (the texts of ProgressText.h):
//
//   tesselon-updater: Updating Java runtime: 0%
//   tesselon-updater: Updating Java runtime: Downloading update files...
//   tesselon-updater: Updating Java runtime: 42% 107.3/255.0 MiB 48 MiB/s 3 s left
//   tesselon-updater: Updating Java runtime: 100% 30 of 30 changes applied
//
// Written to a pipe or a file: plain lines, one per step (status) and progress lines when
// the whole percent changed and at least `minInterval` passed since the last one; a line
// held back is written before the next step's, before the window hides and before another
// title begins, and 100% is always written, so the last line says where the update got.
// Written to a terminal: one line per title, redrawn in place (carriage return, the line,
// clear to its end) at most every `minInterval`, at once for a new step, and ended with a
// line feed when the title changes, the window hides or the last operation was applied (the
// engine then writes "OK" on standard output, which thus gets a line of its own). A
// terminal line is cut to the terminal's width, so that redrawing it never leaves rows behind.
//
// Nothing is written while the window is hidden; cancelling needs no confirmation.
//
// Ownership: owned by the updater's main; writes to the stream it was given.
// Threads: every operation may be called from any thread (the network worker reports
// progress); a mutex serialises them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "application/ProgressText.h"
#include "application/tasks/Window.h"

class ConsoleProgressWindow : public Window {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `terminalWidth`: the columns of the terminal `out` writes to; none for a pipe or file.
    explicit ConsoleProgressWindow(std::ostream& out, std::optional<std::size_t> terminalWidth = std::nullopt,
                                   std::chrono::milliseconds minInterval = std::chrono::milliseconds(500),
                                   Clock clock = [] { return std::chrono::steady_clock::now(); });
    ~ConsoleProgressWindow() override;  // ends an open terminal line

    void setProgress(double percent) override;
    void setTitle(const std::string& title) override;
    void setStatus(const std::string& status) override;
    void show() override;
    void setIndeterminate(bool indeterminate) override;
    void hide() override;
    bool confirmCancel() override;
    void setAmount(const ProgressAmount& amount) override;

    // The width of the terminal on `fd` (80 when it does not say); none when `fd` is not a
    // terminal.
    static std::optional<std::size_t> terminalWidthOf(int fd);

private:
    bool terminal() const { return width_.has_value(); }
    void writeLocked(const std::string& text);
    void drawLocked();
    void endLineLocked();
    void flushLocked();

    std::mutex mutex_;
    std::ostream& out_;
    const std::optional<std::size_t> width_;
    const std::chrono::milliseconds minInterval_;
    const Clock clock_;
    bool visible_ = false;
    ProgressState state_;
    bool lineOpen_ = false;         // terminal: a line is drawn and not yet ended
    bool held_ = false;             // a change has not been written yet
    bool endAfterProgress_ = false; // the last operation was applied: its percentage ends the line
    bool forceNext_ = false;        // the bar is back after the busy display: shown at once
    bool wrote_ = false;            // a line was written since the title was set
    std::string lastText_;          // of the last line written
    int lastPercent_ = -1;          // of the last progress line (pipe)
    std::chrono::steady_clock::time_point lastWrite_{};
};
