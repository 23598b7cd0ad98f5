// The updater's progress window for now: it writes title, status and progress to standard
// error, one line per change, with progress lines rate-limited (a graphical window may
// replace it behind the same Window interface).
//
// Lines read "tesselon-updater: <title>", "tesselon-updater: <status>" and
// "tesselon-updater: <title> 42%". A progress line is written when the whole percent
// changed and at least `minInterval` passed since the last one, and always for 100%.
// Nothing is written while the window is hidden; cancelling needs no confirmation.
//
// Ownership: owned by the updater's main; writes to the stream it was given.
// Threads: every operation may be called from any thread (the network worker reports
// progress); a mutex serialises them.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>

#include "application/Window.h"

class ConsoleProgressWindow : public Window {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit ConsoleProgressWindow(std::ostream& out, std::chrono::milliseconds minInterval = std::chrono::milliseconds(500),
                                   Clock clock = [] { return std::chrono::steady_clock::now(); });

    void setProgress(double percent) override;
    void setTitle(const std::string& title) override;
    void setStatus(const std::string& status) override;
    void show() override;
    void setIndeterminate(bool indeterminate) override;
    void hide() override;
    bool confirmCancel() override;

private:
    void writeLine(const std::string& text);

    std::mutex mutex_;
    std::ostream& out_;
    std::chrono::milliseconds minInterval_;
    Clock clock_;
    bool visible_ = false;
    bool indeterminate_ = false;
    std::string title_;
    std::string status_;
    int lastPercent_ = -1;
    std::chrono::steady_clock::time_point lastProgressLine_{};
};
