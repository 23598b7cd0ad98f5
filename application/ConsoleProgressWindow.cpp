/*
 * Shows progress on a text stream, as one line redrawn in place on a terminal and as separate
 * lines elsewhere. The setters lock mutex_, update state_ and then write, hold back or drop the
 * text; while the window is hidden they only record. Updates that come faster than minInterval_
 * are held until a later call writes them or flushLocked does. The helpers ending in Locked expect
 * the mutex to be held, and taking it again there would deadlock.
 */
#include "application/ConsoleProgressWindow.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr const char* kPrefix = "tesselon-updater: ";

// The first `columns` characters of UTF-8 `text` (a character is a lead byte and its
// continuation bytes; every character counts as one column).
std::string cutToColumns(const std::string& text, std::size_t columns) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // "aéb" cut to 2 columns: the second byte of é is skipped, and the cut falls before b, so
        // no character is split.
        if (seen == columns) return text.substr(0, i);
        ++seen;
    }
    return text;
}

} // namespace

ConsoleProgressWindow::ConsoleProgressWindow(std::ostream& out, std::optional<std::size_t> terminalWidth,
                                             std::chrono::milliseconds minInterval, Clock clock)
    : out_(out), width_(terminalWidth), minInterval_(minInterval), clock_(std::move(clock)) {}

ConsoleProgressWindow::~ConsoleProgressWindow() {
    std::lock_guard<std::mutex> lock(mutex_);
    endLineLocked();
}

// An empty result selects separate lines; 80 stands in when a terminal reports no width.
std::optional<std::size_t> ConsoleProgressWindow::terminalWidthOf(int fd) {
    if (::isatty(fd) != 1) return std::nullopt;
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

void ConsoleProgressWindow::writeLocked(const std::string& text) {
    if (terminal()) {
        // One column short of the width: a line filling the last column would wrap.
        const std::size_t columns = *width_ > 1 ? *width_ - 1 : 79;
        // The prefix counts too: at width 80, 79 columns leave 61 for the text. The escape
        // sequence erases what a longer previous line left behind.
        out_ << '\r' << cutToColumns(kPrefix + text, columns) << "\033[K" << std::flush;
        lineOpen_ = true;
    } else {
        out_ << kPrefix << text << std::endl;
    }
    lastText_ = text;
    lastWrite_ = clock_();
    wrote_ = true;
    held_ = false;
}

void ConsoleProgressWindow::drawLocked() {
    const std::string text = state_.line();
    if (text != lastText_) writeLocked(text);
    held_ = false;
}

void ConsoleProgressWindow::endLineLocked() {
    if (!lineOpen_) return;
    out_ << '\n' << std::flush;
    lineOpen_ = false;
}

void ConsoleProgressWindow::flushLocked() {
    // Off a terminal, a held value is written only if its whole percent is still unreported.
    if (!held_ || !visible_) return;
    if (terminal()) {
        drawLocked();
    } else if (state_.percent() && *state_.percent() != lastPercent_) {
        lastPercent_ = *state_.percent();
        writeLocked(state_.line(state_.amountDetail()));
    }
    held_ = false;
}

void ConsoleProgressWindow::setProgress(double percent) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.setPercent(percent);
    if (!visible_) return;
    const bool endLine = endAfterProgress_;
    // These cases skip the interval, so the first value, 100 percent and the end of applying
    // appear at once.
    const bool force = forceNext_ || endLine || !wrote_ || state_.percent() == 100;
    endAfterProgress_ = forceNext_ = false;
    const bool due = force || clock_() - lastWrite_ >= minInterval_;
    if (terminal()) {
        if (state_.line() != lastText_) {
            if (due)
                drawLocked();
            else
                held_ = true;
        }
        // Ending the line after drawing keeps the final state on screen.
        if (endLine) endLineLocked();
        return;
    }
    const int whole = *state_.percent();
    if (whole == lastPercent_) return;
    if (!due) {
        held_ = true;
        return;
    }
    lastPercent_ = whole;
    writeLocked(state_.line(state_.amountDetail()));
}

void ConsoleProgressWindow::setAmount(const ProgressAmount& amount) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.setAmount(clock_(), amount);
    // Only sets a flag; the next setProgress on a visible window draws and ends the line.
    // Requiring a total above 0 keeps "0 of 0" from counting as finished.
    if (amount.phase == ProgressPhase::Applying && amount.total > 0 && amount.done >= amount.total)
        endAfterProgress_ = true;
}

void ConsoleProgressWindow::setTitle(const std::string& title) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (title == state_.title()) return;
    if (visible_) {
        // Must precede setTitle, or the held progress would appear under the new title.
        flushLocked();
        endLineLocked();
    }
    state_.setTitle(title);
    wrote_ = held_ = endAfterProgress_ = forceNext_ = false;
    lastText_.clear();
    // No real percentage equals -1, so even 0 is reported again.
    lastPercent_ = -1;
}

void ConsoleProgressWindow::setStatus(const std::string& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status == state_.status()) return;
    if (!terminal()) flushLocked();  // the progress held back belongs before the new step
    state_.setStatus(status);
    if (!visible_) return;
    if (terminal())
        drawLocked();
    else if (!status.empty())
        writeLocked(state_.line(status));
}

void ConsoleProgressWindow::show() {
    std::lock_guard<std::mutex> lock(mutex_);
    visible_ = true;
}

void ConsoleProgressWindow::setIndeterminate(bool indeterminate) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (indeterminate == state_.busy()) return;
    if (!terminal()) flushLocked();
    state_.setBusy(indeterminate);
    if (!indeterminate) {
        forceNext_ = true;  // back to the bar: its value is shown at once
        return;
    }
    // Lets the percentage shown before the busy phase be logged again afterwards.
    lastPercent_ = -1;
    if (visible_ && terminal()) drawLocked();
}

void ConsoleProgressWindow::hide() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Must run while visible_ is still true, since flushLocked writes nothing for a hidden window.
    flushLocked();
    endLineLocked();
    visible_ = false;
}

bool ConsoleProgressWindow::confirmCancel() { return true; }
