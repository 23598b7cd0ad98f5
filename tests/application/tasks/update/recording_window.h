// A Window that records every call as text ("title(Updating...)", "progress(50)",
// "amount(downloads 10/20)") and
// answers confirmCancel as the test says. Safe to call from the network worker.
#pragma once

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "application/tasks/Window.h"

namespace update_test {

// Stands in for a real window: the display calls become lines of text in one log, in the order
// they take the mutex, and a test reads them back with calls() or saw(). confirmCancel() adds no
// line.
class RecordingWindow : public Window {
public:
    bool confirmAnswer = true;

    void setProgress(double percent) override { record("progress(" + number(percent) + ")"); }
    void setTitle(const std::string& title) override { record("title(" + title + ")"); }
    void setStatus(const std::string& status) override { record("status(" + status + ")"); }
    void show() override { record("show"); }
    void setIndeterminate(bool indeterminate) override { record(indeterminate ? "busy" : "bar"); }
    void hide() override { record("hide"); }
    bool confirmCancel() override { return confirmAnswer; }
    void setAmount(const ProgressAmount& amount) override {
        // Indexed by the phase's numeric value, so the names must keep the enum's order: value 1
        // reads "downloads".
        static const char* const phases[] = {"manifests", "downloads", "applying"};
        record(std::string("amount(") + phases[static_cast<int>(amount.phase)] + " " + std::to_string(amount.done) +
               "/" + std::to_string(amount.total) + ")");
    }

    std::vector<std::string> calls() const {
        // The copy is made under the lock, so a test can walk it while the worker goes on
        // recording.
        std::lock_guard<std::mutex> lock(mutex);
        return log;
    }
    bool saw(const std::string& call) const {
        // Takes no lock itself: calls() does, and this mutex cannot be locked twice by one thread.
        for (const std::string& c : calls())
            if (c == call) return true;
        return false;
    }

private:
    static std::string number(double value) {
        // A stream drops trailing zeros, so 50.0 is recorded as "50", where std::to_string would
        // give "50.000000".
        std::ostringstream text;
        text << value;
        return text.str();
    }
    void record(std::string call) {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(std::move(call));
    }
    mutable std::mutex mutex;
    std::vector<std::string> log;
};

} // namespace update_test
