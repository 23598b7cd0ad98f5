#include "application/ConsoleProgressWindow.h"

#include <algorithm>
#include <cmath>

ConsoleProgressWindow::ConsoleProgressWindow(std::ostream& out, std::chrono::milliseconds minInterval, Clock clock)
    : out_(out), minInterval_(minInterval), clock_(std::move(clock)) {}

void ConsoleProgressWindow::writeLine(const std::string& text) { out_ << "tesselon-updater: " << text << std::endl; }

void ConsoleProgressWindow::setProgress(double percent) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!std::isfinite(percent)) return;
    int whole = static_cast<int>(std::floor(std::clamp(percent, 0.0, 100.0)));
    if (!visible_ || whole == lastPercent_) return;
    auto now = clock_();
    if (whole != 100 && lastPercent_ >= 0 && now - lastProgressLine_ < minInterval_) return;
    lastPercent_ = whole;
    lastProgressLine_ = now;
    writeLine(title_ + " " + std::to_string(whole) + "%");
}

void ConsoleProgressWindow::setTitle(const std::string& title) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (title == title_) return;
    title_ = title;
    lastPercent_ = -1;
    if (visible_ && !title_.empty()) writeLine(title_);
}

void ConsoleProgressWindow::setStatus(const std::string& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status == status_) return;
    status_ = status;
    if (visible_ && !status_.empty()) writeLine(status_);
}

void ConsoleProgressWindow::show() {
    std::lock_guard<std::mutex> lock(mutex_);
    visible_ = true;
}

void ConsoleProgressWindow::setIndeterminate(bool indeterminate) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (indeterminate == indeterminate_) return;
    indeterminate_ = indeterminate;
    if (indeterminate_) {
        lastPercent_ = -1;
        if (visible_) writeLine(title_ + " (working...)");
    }
}

void ConsoleProgressWindow::hide() {
    std::lock_guard<std::mutex> lock(mutex_);
    visible_ = false;
}

bool ConsoleProgressWindow::confirmCancel() { return true; }
