// The updater's progress on standard error: the smoothed rate, the texts, and the console
// window on a pipe and on a terminal.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <sstream>
#include <vector>

#include "application/ConsoleProgressWindow.h"
#include "application/ProgressText.h"

namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// Checks three layers of progress reporting, from arithmetic to output. Scripted byte counts go
// through TransferRate to give a smoothed speed and a time left, the text functions turn such
// numbers into short strings, and ProgressState joins title, step, percent and amount into one
// line. ConsoleProgressWindow is then driven through its setters and must write such lines to a
// string stream, as plain lines or redrawn in place. Time comes from hand-made time points or the
// fixture's own clock, so no test sleeps. The order of the calls matters, because the newest step
// or amount decides what a line shows.
constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

// --- TransferRate -------------------------------------------------------------------------

TEST(TransferRate, SmoothsTheRateOfScriptedSamples) {
    struct Sample {
        // Milliseconds from the steady clock's epoch, not from the previous sample.
        int atMs;
        // Running total at that moment, not the bytes since the last sample; a smaller value than
        // before therefore means a new transfer.
        std::uint64_t done;
    };
    // The first-span row: 1000 bytes in 250 ms are 4000 B/s, and the 8000 bytes left then take 2
    // s. The 200 ms row still has no rate, so the shortest span lies above 200 ms and at most at
    // 250 ms.
    const struct {
        const char* name;
        std::vector<Sample> samples;
        // Empty means that no rate may be reported yet, which differs from a rate of 0.
        std::optional<double> rate;  // bytes per second after the samples
        // Total size handed to timeLeft() along with the last sample's byte count. In the 99 hours
        // row, 712802 bytes remain at 2 B/s, which is 356401 s: one second over the limit of
        // 356400 s.
        std::uint64_t total;
        // Empty means no estimate, while 0 is a real answer for a finished transfer. Fractions
        // round up: 7 MiB at 2 MiB/s is 3.5 s and gives 4, and 1001 bytes at 1000 B/s give 2. The
        // stalled row still has a rate of about 0.72 B/s, so the estimate is withheld because of
        // the stall and not for want of a rate.
        std::optional<std::int64_t> leftSeconds;
    } cases[] = {
        {"one sample gives no rate", {{0, 0}}, std::nullopt, 100, std::nullopt},
        {"samples closer than the span wait", {{0, 0}, {100, 1000}, {200, 2000}}, std::nullopt, 10000, std::nullopt},
        {"the first span gives the rate", {{0, 0}, {100, 1000}, {250, 1000}}, 4000, 9000, 2},
        {"a steady rate stays as it is", {{0, 0}, {500, 1 * MiB}, {1000, 2 * MiB}, {1500, 3 * MiB}}, 2.0 * MiB,
         10 * MiB, 4},
        // 1000 B/s, then 4000 B/s for a second: 1000 + (1 - e^(-1/3)) * 3000.
        {"a change is followed with the time constant", {{0, 0}, {1000, 1000}, {2000, 5000}},
         1000 + (1 - std::exp(-1.0 / 3)) * 3000, 5000, 0},
        {"fewer bytes than before start afresh", {{0, 0}, {500, 5000}, {1000, 1000}}, std::nullopt, 9000,
         std::nullopt},
        {"a stalled transfer gives no time left", {{0, 0}, {1000, 1}, {2000, 1}}, 1 - (1 - std::exp(-1.0 / 3)), 100,
         std::nullopt},
        {"more than 99 hours tells nothing", {{0, 0}, {1000, 2}}, 2, 2 + 2 * 99 * 3600 + 2, std::nullopt},
        {"the time left is rounded up", {{0, 0}, {1000, 1000}}, 1000, 2001, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object for each row, since the rate depends on all the samples added before.
        TransferRate rate;
        for (const Sample& s : c.samples) rate.add(TimePoint(std::chrono::milliseconds(s.atMs)), s.done);
        const std::optional<double> got = rate.bytesPerSecond();
        // Must be an ASSERT: the check below dereferences both optionals. A mismatch ends the
        // whole test, so later rows do not run.
        ASSERT_EQ(got.has_value(), c.rate.has_value()) << (got ? *got : -1);
        if (got) {
            // The expected values use std::exp, so they are compared with a tolerance instead of
            // exactly.
            EXPECT_NEAR(*got, *c.rate, 1e-6);
        }
        // Needs at least one sample in the row, because back() on an empty vector is undefined.
        const auto left = rate.timeLeft(c.samples.back().done, c.total);
        ASSERT_EQ(left.has_value(), c.leftSeconds.has_value()) << (left ? left->count() : -1);
        if (left) {
            EXPECT_EQ(left->count(), *c.leftSeconds);
        }
    }
}

TEST(TransferRate, NothingLeftOnceDone) {
    TransferRate rate;
    // No sample was added, so there is no rate to divide by; done equal to total must be answered
    // before the rate is looked at.
    EXPECT_EQ(rate.timeLeft(10, 10), std::chrono::seconds(0)) << "no rate needed";
}

// --- texts --------------------------------------------------------------------------------

TEST(ProgressTexts, AmountsRatesAndTimesAsAPersonReadsThem) {
    // The total picks the unit for both halves of an amount, so 1.5 MiB of 2 GiB reads 0.0/2.0
    // GiB, and a total of 0 leaves the amount alone. A rate loses its decimal once it rounds to
    // ten: 9.97 MiB/s reads 10, 4.84 reads 4.8. Parts of a time that are zero are left out, so 120
    // s is just 2 min.
    const struct {
        std::string got;
        const char* want;
    } cases[] = {
        {byteAmountText(0, 0), "0 B"},
        {byteAmountText(512, 1000), "512/1000 B"},
        {byteAmountText(112509747, 255 * MiB), "107.3/255.0 MiB"},
        {byteAmountText(12 * KiB, 0), "12.0 KiB"},
        {byteAmountText(3 * MiB / 2, 2 * 1024 * MiB), "0.0/2.0 GiB"},
        {byteRateText(950), "950 B/s"},
        {byteRateText(48.0 * MiB), "48 MiB/s"},
        {byteRateText(4.84 * MiB), "4.8 MiB/s"},
        {byteRateText(9.97 * MiB), "10 MiB/s"},
        {byteRateText(1536), "1.5 KiB/s"},
        {timeLeftText(0s), "0 s left"},
        {timeLeftText(3s), "3 s left"},
        {timeLeftText(120s), "2 min left"},
        {timeLeftText(125s), "2 min 5 s left"},
        {timeLeftText(3600s), "1 h left"},
        {timeLeftText(3780s), "1 h 3 min left"},
    };
    // EXPECT lets the remaining rows run after a mismatch; got is a std::string, so the texts are
    // compared and not the pointers.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// One object lives through the whole test, so each expectation depends on the calls above it and
// the steps cannot be reordered.
TEST(ProgressState, SaysWhatIsGoingOnInOneLine) {
    ProgressState state;
    TimePoint t{};
    // The title's trailing dots are dropped when the line is built; those of a step are kept.
    state.setTitle("Updating Java runtime...");
    EXPECT_EQ(state.line(), "Updating Java runtime");
    state.setPercent(0);
    EXPECT_EQ(state.line(), "Updating Java runtime: 0%");
    state.setStatus("Downloading manifest...");
    EXPECT_EQ(state.line(), "Updating Java runtime: 0% Downloading manifest...") << "the step is newer";
    state.setAmount(t, {ProgressPhase::Manifests, 12 * KiB, 40 * KiB});
    // Percentages are cut, not rounded: 1.5 shows as 1%. The amount is newer than the step and
    // takes its place.
    state.setPercent(1.5);
    EXPECT_EQ(state.line(), "Updating Java runtime: 1% manifest 12.0/40.0 KiB");
    state.setStatus("Inspecting current version and preparing for update...");
    // While busy, the percent and the amount disappear and only the step remains.
    state.setBusy(true);
    EXPECT_EQ(state.line(), "Updating Java runtime: Inspecting current version and preparing for update...");
    state.setBusy(false);
    state.setAmount(t, {ProgressPhase::Downloads, 0, 255 * MiB});
    state.setPercent(5);
    // The second sample of this phase gives the speed: 48 MiB in 1 s. The remaining 207 MiB take
    // 4.3 s, shown as 5 s.
    state.setAmount(t + 1s, {ProgressPhase::Downloads, 48 * MiB, 255 * MiB});
    state.setPercent(20.05);
    EXPECT_EQ(state.line(), "Updating Java runtime: 20% 48.0/255.0 MiB 48 MiB/s 5 s left");
    state.setAmount(t + 2s, {ProgressPhase::Downloads, 255 * MiB, 255 * MiB});
    state.setPercent(85);
    EXPECT_EQ(state.line(), "Updating Java runtime: 85% 255.0/255.0 MiB") << "no speed once all arrived";
    state.setStatus("Updating...");
    EXPECT_EQ(state.line(), "Updating Java runtime: 85% Updating...");
    state.setAmount(t + 3s, {ProgressPhase::Applying, 12, 30});
    // Comes to 90.5, which is cut to 90%. In this phase the amounts count changes, not bytes, so
    // they get neither unit nor speed.
    state.setPercent(85 + 15.0 * 11 / 30);
    EXPECT_EQ(state.line(), "Updating Java runtime: 90% 12 of 30 changes applied");
    EXPECT_EQ(state.amountDetail(), "90% 12 of 30 changes applied");
    // A single change takes the singular. amountDetail() gives the text without the title.
    state.setAmount(t + 3s, {ProgressPhase::Applying, 1, 1});
    EXPECT_EQ(state.amountDetail(), "90% 1 of 1 change applied");
    state.setBusy(true);
    // An empty step while busy would leave nothing to show, so a stock word stands in.
    state.setStatus("");
    EXPECT_EQ(state.detail(), "working...");

    state.setTitle("Updating Tesselon Launcher...");
    EXPECT_EQ(state.line(), "Updating Tesselon Launcher") << "a new title forgets the last update";
}

// --- ConsoleProgressWindow ----------------------------------------------------------------

class ConsoleWindowTest : public ::testing::Test {
protected:
    // Stands in for standard error. As a fixture member it outlives the window that each test
    // creates in its body.
    std::ostringstream out;
    // The clock the windows read through their lambda. It stands still unless a test moves it, so
    // calls in a row share one instant.
    TimePoint now{};

    // Returns what was written since the last call and empties the stream, so a later check sees
    // only newer output.
    std::string lines() {
        std::string text = out.str();
        out.str("");
        return text;
    }

    // What the updater tells its window during one small update of the Java runtime, the
    // clock moving on by `step` after each amount.
    void runUpdate(Window& window, std::chrono::milliseconds step) {
        // Sends the amount first, then leaves the busy state, then sets the percent, all at one
        // clock reading. The clock moves only afterwards, so `step` is the gap before whatever
        // comes next.
        auto amount = [&](ProgressPhase phase, std::uint64_t done, std::uint64_t total, double percent) {
            window.setAmount({phase, done, total});
            window.setIndeterminate(false);
            window.setProgress(percent);
            now += step;
        };
        window.setTitle("Updating Java runtime...");
        window.show();
        window.setProgress(0);
        window.setStatus("");
        window.setStatus("Downloading manifest...");
        amount(ProgressPhase::Manifests, 4 * KiB, 4 * KiB, 5);
        window.setStatus("Inspecting current version and preparing for update...");
        window.setIndeterminate(true);
        window.setStatus("Downloading update files...");
        // Five amounts, 0 to 16 MiB in 4 MiB parts, at 5, 25, 45, 65 and 85 percent.
        for (std::uint64_t part = 0; part <= 4; ++part) amount(ProgressPhase::Downloads, part * 4 * MiB, 16 * MiB, 5 + 20 * part);
        window.setStatus("Updating...");
        amount(ProgressPhase::Applying, 1, 2, 85);
        amount(ProgressPhase::Applying, 2, 2, 92.5);
        window.setStatus("Cleaning up...");
        window.setIndeterminate(true);
        // The task, once the update succeeded.
        window.setIndeterminate(false);
        window.setProgress(100);
        window.hide();
    }
};

TEST_F(ConsoleWindowTest, APipeGetsAPlainLineForEachStepAndTheRateLimitedProgress) {
    // No width means a pipe. 500ms is the shortest gap between progress lines, and the lambda
    // reads the fixture's clock anew at each call.
    ConsoleProgressWindow window{out, std::nullopt, 500ms, [this] { return now; }};
    // The download amounts arrive at 300, 600, 900, 1200 and 1500 ms, and those at 300, 900 and
    // 1500 get a line. At 45% the speed is 4 MiB per 300 ms, about 13 MiB/s, so the last 8 MiB
    // need 0.6 s, shown as 1 s.
    runUpdate(window, 300ms);
    EXPECT_EQ(lines(),
              "tesselon-updater: Updating Java runtime: 0%\n"
              "tesselon-updater: Updating Java runtime: Downloading manifest...\n"
              "tesselon-updater: Updating Java runtime: 5% manifest 4.0/4.0 KiB\n"
              "tesselon-updater: Updating Java runtime: Inspecting current version and preparing for update...\n"
              "tesselon-updater: Updating Java runtime: Downloading update files...\n"
              "tesselon-updater: Updating Java runtime: 5% 0.0/16.0 MiB\n"
              // 25% came too soon after it; 45% is held back, then shown before the next step.
              "tesselon-updater: Updating Java runtime: 45% 8.0/16.0 MiB 13 MiB/s 1 s left\n"
              "tesselon-updater: Updating Java runtime: 85% 16.0/16.0 MiB\n"
              "tesselon-updater: Updating Java runtime: Updating...\n"
              "tesselon-updater: Updating Java runtime: 92% 2 of 2 changes applied\n"
              "tesselon-updater: Updating Java runtime: Cleaning up...\n"
              "tesselon-updater: Updating Java runtime: 100% 2 of 2 changes applied\n");
}

TEST_F(ConsoleWindowTest, ATerminalGetsOneLineRedrawnInPlace) {
    // 200 columns are wide enough that no line of this update is cut.
    ConsoleProgressWindow window{out, 200, 500ms, [this] { return now; }};
    runUpdate(window, 300ms);
    // The carriage return puts the cursor back at the start of the line, so each text overwrites
    // the one before.
    const std::string r = "\rtesselon-updater: Updating Java runtime: ";
    // Erases from the cursor to the end of the line; without it, a shorter text would leave the
    // tail of a longer one standing.
    const std::string k = "\033[K";
    // A new step is drawn at once, a new amount at most every 500 ms (so the manifest's 5%
    // and the first operation are not drawn at all).
    EXPECT_EQ(lines(), r + "0%" + k +                                                              //
                           r + "0% Downloading manifest..." + k +                                  //
                           r + "5% Inspecting current version and preparing for update..." + k +   //
                           r + "Inspecting current version and preparing for update..." + k +      //
                           r + "Downloading update files..." + k +                                 //
                           r + "5% 0.0/16.0 MiB" + k +                                             //
                           r + "45% 8.0/16.0 MiB 13 MiB/s 1 s left" + k +                          //
                           r + "85% 16.0/16.0 MiB" + k +                                           //
                           r + "85% Updating..." + k +                                             //
                           // The last operation ends the line: "OK" follows on standard output.
                           r + "92% 2 of 2 changes applied" + k + "\n" +                           //
                           r + "92% Cleaning up..." + k +                                          //
                           r + "Cleaning up..." + k +                                              //
                           r + "100% 2 of 2 changes applied" + k + "\n");
}

TEST_F(ConsoleWindowTest, ATerminalLineIsCutToTheTerminalsWidth) {
    // One column stays free: 30 columns leave 29 characters, which end in the middle of "Java".
    ConsoleProgressWindow window{out, 30, 500ms, [this] { return now; }};
    window.setTitle("Updating Java runtime...");
    window.show();
    // Changes only the part beyond the cut, so the visible text is the same and nothing is written
    // again.
    window.setStatus("Inspecting current version and preparing for update...");
    window.setTitle("Updating Tesselon Launcher...");
    EXPECT_EQ(lines(), "\rtesselon-updater: Updating Ja\033[K\n") << "29 columns, then a new line for the new title";
}

TEST_F(ConsoleWindowTest, NothingWhileHidden) {
    ConsoleProgressWindow window{out, std::nullopt, 500ms, [this] { return now; }};
    window.setTitle("Updating Java runtime...");
    window.setProgress(10);
    window.setStatus("Downloading update files...");
    EXPECT_EQ(lines(), "");
    // Writes nothing by itself on a pipe: the percent and the step set while hidden are not caught
    // up on.
    window.show();
    window.setStatus("Updating...");
    // From here on the window is silent again, even for the 100% that is otherwise written at
    // once.
    window.hide();
    window.setStatus("later");
    window.setProgress(100);
    EXPECT_EQ(lines(), "tesselon-updater: Updating Java runtime: Updating...\n");
}

TEST_F(ConsoleWindowTest, TheEndIsNeverHeldBackAndABarBackFromBusyIsShownAtOnce) {
    ConsoleProgressWindow window{out, std::nullopt, 500ms, [this] { return now; }};
    window.setTitle("T");
    window.show();
    window.setProgress(0);
    // Cut to 0%, which is already shown, so it adds no line.
    window.setProgress(0.4);  // the same whole percent
    now += 100ms;
    window.setProgress(20);   // too soon
    // The held-back 20% is not lost through the change of state: it gets its line before 21%.
    window.setIndeterminate(true);
    window.setIndeterminate(false);
    window.setProgress(21);   // back to the bar: at once
    now += 1ms;
    // Only 1 ms after the last line, far below the 500 ms gap, yet it must appear.
    window.setProgress(100);  // the end: at once
    window.setProgress(250);  // clamped: still 100
    EXPECT_EQ(lines(), "tesselon-updater: T: 0%\ntesselon-updater: T: 20%\ntesselon-updater: T: 21%\n"
                       "tesselon-updater: T: 100%\n");
}

TEST_F(ConsoleWindowTest, CancelNeedsNoConfirmation) {
    // Only the stream is given; the other arguments have defaults, and cancelling needs neither a
    // shown window nor the test's clock.
    ConsoleProgressWindow window{out};
    EXPECT_FALSE(window.isCancelled());
    window.onCancel();
    EXPECT_TRUE(window.isCancelled());
}

} // namespace
