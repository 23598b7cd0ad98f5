// The updater's progress window on standard error.
#include <gtest/gtest.h>

#include <sstream>

#include "application/ConsoleProgressWindow.h"

namespace {

using namespace std::chrono_literals;

class ProgressWindowTest : public ::testing::Test {
protected:
    std::ostringstream out;
    std::chrono::steady_clock::time_point now{};
    ConsoleProgressWindow window{out, 500ms, [this] { return now; }};

    std::string lines() {
        std::string text = out.str();
        out.str("");
        return text;
    }
};

TEST_F(ProgressWindowTest, WritesOneLinePerChangeWhileShown) {
    window.setTitle("hidden title");
    window.setProgress(10);
    EXPECT_EQ(lines(), "") << "nothing while hidden";

    window.show();
    window.setTitle("Updating Java runtime...");
    window.setTitle("Updating Java runtime...");
    window.setStatus("");
    window.setStatus("Downloading 3 files");
    window.setStatus("Downloading 3 files");
    EXPECT_EQ(lines(), "tesselon-updater: Updating Java runtime...\ntesselon-updater: Downloading 3 files\n");

    window.hide();
    window.setStatus("later");
    EXPECT_EQ(lines(), "");
}

TEST_F(ProgressWindowTest, ProgressLinesAreRateLimitedButTheEndIsAlwaysShown) {
    window.show();
    window.setTitle("T");
    lines();
    window.setProgress(0);
    window.setProgress(0.4);   // same whole percent
    now += 100ms;
    window.setProgress(20);    // too soon
    now += 500ms;
    window.setProgress(30.7);
    now += 1ms;
    window.setProgress(100);   // the end is never held back
    window.setProgress(250);   // clamped: still 100
    EXPECT_EQ(lines(), "tesselon-updater: T 0%\ntesselon-updater: T 30%\ntesselon-updater: T 100%\n");
}

TEST_F(ProgressWindowTest, IndeterminateDisplayAndBack) {
    window.show();
    window.setTitle("T");
    window.setProgress(40);
    lines();
    window.setIndeterminate(true);
    window.setIndeterminate(true);
    EXPECT_EQ(lines(), "tesselon-updater: T (working...)\n");
    window.setIndeterminate(false);
    window.setProgress(50);  // back to the bar: shown at once
    EXPECT_EQ(lines(), "tesselon-updater: T 50%\n");
}

TEST_F(ProgressWindowTest, CancelNeedsNoConfirmation) {
    EXPECT_FALSE(window.isCancelled());
    window.onCancel();
    EXPECT_TRUE(window.isCancelled());
}

} // namespace
