// The callbacks the update tasks bind to their window, and what the tasks show on it.
#include "application/tasks/UpdateTasks.h"

#include <gtest/gtest.h>

#include "filesystem/posix_filesystem.h"
#include "recording_window.h"
#include "test_support/bootstrap_sandbox.h"

namespace {

using update_test::RecordingWindow;
using Calls = std::vector<std::string>;

// A negative value is recorded as "busy" and an amount does not end that state. The next progress
// value is recorded as two calls, "bar" and then "progress(50)". The whole list is compared in
// order, so an extra, missing or swapped call fails the test.
TEST(WindowCallbacks, NegativeProgressIsBusyAndAValueBringsTheBarBack) {
    RecordingWindow window;
    WindowCallbacks callbacks = windowCallbacks(window);
    callbacks.progress(-1);
    callbacks.amount({ProgressPhase::Downloads, 10, 20});
    callbacks.progress(50);
    callbacks.status("Updating...");
    EXPECT_EQ(window.calls(),
              (Calls{"busy", "amount(downloads 10/20)", "bar", "progress(50)", "status(Updating...)"}));
}

// The refusal comes before the agreement on purpose: cancelled() has to stay false after a "no",
// and that "no" must not be final, because a second onCancel() with confirmAnswer set still turns
// it true.
TEST(WindowCallbacks, CancelledIsTheWindowsConfirmedAnswer) {
    RecordingWindow window;
    WindowCallbacks callbacks = windowCallbacks(window);
    EXPECT_FALSE(callbacks.cancelled());
    window.confirmAnswer = false;
    window.onCancel();
    EXPECT_FALSE(callbacks.cancelled()) << "the user said no";
    window.confirmAnswer = true;
    window.onCancel();
    EXPECT_TRUE(callbacks.cancelled());
}

class TaskWindow : public velmora::test_support::bootstrap_sandbox_test {
protected:
    velmora::filesystem::posix_filesystem fs;
    RecordingWindow window;
    // Nothing listens on port 1 of the loopback address: every manifest fetch fails at once.
    UpdateEntry entry{"2", "http://127.0.0.1:1/manifest.json", std::string(40, '0'), {}};
};

TEST_F(TaskWindow, TitlesOfBothTasksAndNoVersionFileAfterAFailure) {
    std::vector<std::string> args{"exe"};
    Settings settings(args, fs);
    velmora::net::NetQueue queue;
    EXPECT_FALSE(UpdateBootstrap(fs, queue, entry, window, settings));
    Calls calls = window.calls();
    // Fatal rather than EXPECT, because begin() + 4 below would run past the end of a shorter
    // list.
    ASSERT_GE(calls.size(), 4u);
    // The title first, so that the first thing shown carries it.
    EXPECT_EQ(Calls(calls.begin(), calls.begin() + 4),
              (Calls{"title(Updating launcher bootstrap...)", "show", "progress(0)", "status()"}));
    EXPECT_FALSE(window.saw("progress(100)")) << "a failed update does not end on a full bar";

    // A second window keeps the calls of the bootstrap update out of the checks on the runtime
    // update.
    RecordingWindow runtimeWindow;
    // The entry starts without a version file. Naming one here gives the later check that
    // runtime.version does not exist a path to be about.
    entry.versionFile = tmp.path() / "runtime.version";
    EXPECT_FALSE(UpdateFerryComponent(fs, queue, {entry}, "Java runtime", tmp.path() / "runtime",
                                      tmp.path() / "staging", runtimeWindow));
    EXPECT_TRUE(runtimeWindow.saw("title(Updating Java runtime...)"));
    // (the log shortens the folder's leading part)
    EXPECT_TRUE(logged("/runtime will now run. (http://127.0.0.1:1/manifest.json to version 2)"));
    EXPECT_TRUE(logged("Could not get manifest from ferry backend."));
    EXPECT_FALSE(tmp.exists("runtime.version"));
    EXPECT_FALSE(tmp.exists("runtime")) << "nothing is created before a manifest is in";
}

} // namespace
