// The graphical progress window, driven against a stand-in zenity: a script that records
// its arguments and the lines it reads, presses Cancel when it reads "press cancel", and
// answers the cancel question from a file. (The real dialog is looked at under Xvfb by hand.)
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "application/ConsoleProgressWindow.h"
#include "application/ZenityProgressWindow.h"
#include "test_support/fake_environment.h"
#include "test_support/temp_dir.h"

using namespace std::chrono_literals;
using velmora::test_support::temp_dir;

namespace {

// Drives the graphical progress window through a real child process and judges it by what that
// process leaves in a temporary folder. SetUp writes a shell script that appends to the files
// calls, opened and lines, and that takes its behaviour from answer, version and broken. A test
// therefore steers the dialog by writing those files before the window starts it, then reads the
// outcome back through text and count. The script and the window's watcher run beside the test, so
// results are awaited with eventually before they are compared. Text meant for the console goes to
// a string stream.
bool eventually(const std::function<bool()>& condition) {
    // The end is fixed once, on the steady clock, so a change of the system time neither shortens
    // nor stretches the five seconds.
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline: a condition that came true during the final sleep still
    // counts.
    return condition();
}

class ZenityWindowTest : public ::testing::Test {
protected:
    temp_dir tmp;
    std::string zenity;
    std::ostringstream console;

    void SetUp() override {
        const std::string dir = tmp.str();
        // The question exits with 1 unless a test says otherwise, which stands for No; writing 0
        // means Yes.
        tmp.write("answer", "1");
        // Arguments are logged before the branch, so even a dialog that fails at once leaves its
        // call. The broken check comes before the write to opened, so opened counts only the
        // dialogs that stayed up to read. IFS= and -r keep blanks and backslashes as sent, which
        // the label escapes depend on. The loop ends when the window closes its end of the pipe.
        tmp.write("bin/zenity",
                  "#!/bin/sh\n"
                  "d='" + dir + "'\n"
                  "printf '%s\\n' \"$*\" >> \"$d/calls\"\n"
                  "case \"$1\" in\n"
                  "  --version) exit \"$(cat \"$d/version\" 2>/dev/null || echo 0)\" ;;\n"
                  "  --question) exit \"$(cat \"$d/answer\")\" ;;\n"
                  "  --progress)\n"
                  "    [ -e \"$d/broken\" ] && exit 1\n"
                  "    echo x >> \"$d/opened\"\n"
                  "    while IFS= read -r line; do\n"
                  "      printf '%s\\n' \"$line\" >> \"$d/lines\"\n"
                  "      case \"$line\" in *'press cancel'*) exit 1 ;; esac\n"
                  "    done ;;\n"
                  "esac\n");
        zenity = tmp.str("bin/zenity");
        // Without the execute bit the script could not be started by its path.
        ASSERT_EQ(::chmod(zenity.c_str(), 0755), 0);
    }

    // A file the script has not created yet reads as empty, so polling may begin before the child
    // has run.
    std::string text(const char* name) { return tmp.exists(name) ? tmp.read(name) : std::string(); }
    // Only finished lines count, as each is counted by its line feed.
    std::size_t count(const char* name) {
        std::string content = text(name);
        return static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
    }
    // Dialogs that do not wait, and a label that follows every change.
    static ZenityDialogOptions immediate() {
        // With a shortest life of zero, a dialog that exits straight away is taken as Cancel, not
        // as one that cannot stay open. The zero interval sends each label change at once, so the
        // lines can be compared exactly.
        ZenityDialogOptions options;
        options.shortestDialogLife = 0ms;
        options.minInterval = 0ms;
        return options;
    }
};

TEST_F(ZenityWindowTest, FeedsBarLabelAndBusyStateThroughTheDialogsInput) {
    ZenityProgressWindow window(zenity, "Tesselon Launcher", console, immediate());
    window.show();
    window.setTitle("Updating launcher bootstrap...");
    // The dialog reads one command per line, so a raw line feed would split the label in two. The
    // backslash is doubled and the line feed becomes a backslash and n.
    window.setStatus("C:\\dir\nnext");
    // Cut down to 42, not rounded up; a new percentage costs two lines, one for the bar and one
    // for the label.
    window.setProgress(42.7);
    window.setProgress(42.9);  // the same whole percent: nothing sent
    window.setIndeterminate(true);
    window.setProgress(50);  // remembered, not sent while busy
    window.setIndeterminate(false);
    // The bar stops at 99 while the label says 100% and drops the status; at -3 both show 0 and
    // the status is back.
    window.setProgress(250);  // out of range: the bar's ends
    window.setProgress(-3);
    // Thirteen lines: title 1, status 1, 42 percent 2, busy on 2, busy off 3 (with the remembered
    // 50), and 2 for each end of the range. Waiting before hide keeps the comparison from
    // depending on how far the script had read.
    ASSERT_TRUE(eventually([&] { return count("lines") >= 13; })) << text("lines");
    window.hide();

    // The label: the title, then what the console would show after it.
    EXPECT_EQ(text("lines"),
              "#Updating launcher bootstrap...\n"
              "#Updating launcher bootstrap...\\nC:\\\\dir\\nnext\n"
              "42\n"
              "#Updating launcher bootstrap...\\n42% C:\\\\dir\\nnext\n"
              "pulsate:true\n"
              "#Updating launcher bootstrap...\\nC:\\\\dir\\nnext\n"
              "pulsate:false\n"
              "50\n"
              "#Updating launcher bootstrap...\\n50% C:\\\\dir\\nnext\n"
              "99\n"  // a full bar would make OK clickable for good
              "#Updating launcher bootstrap...\\n100%\n"
              "0\n"
              "#Updating launcher bootstrap...\\n0% C:\\\\dir\\nnext\n");
    // The text is empty because show came before setTitle; the title then travelled through the
    // input.
    EXPECT_EQ(text("calls"), "--progress --title=Tesselon Launcher --text= --percentage=0 --width=420\n");
    EXPECT_FALSE(window.isCancelled());
    EXPECT_EQ(console.str(), "");
}

TEST_F(ZenityWindowTest, CancelIsConfirmedBeforeTheUpdateStops) {
    for (bool yes : {true, false}) {
        SCOPED_TRACE(yes ? "answered yes" : "answered no");
        tmp.write("answer", yes ? "0" : "1");
        // The script only appends, so records of the first round would be counted in the second.
        // In the first round there is nothing to remove and the result is ignored.
        std::remove(tmp.str("calls").c_str());
        std::remove(tmp.str("opened").c_str());
        // Declared outside the window's scope because the handler writes to it by reference from
        // another thread.
        std::atomic<bool> called{false};  // set on the window's watcher thread
        {
            ZenityProgressWindow window(zenity, "Tesselon Launcher", console, immediate());
            // A cancel handler closes the window; the window is destroyed right after.
            window.setOnCancel([&] {
                // Set only after hide has returned, so seeing it true proves that closing from the
                // watcher thread does not hang, and the test destroys the window after that.
                window.hide();
                called = true;
            });
            window.show();
            window.setTitle("Updating <Java runtime> & co...");
            window.setProgress(30);
            // Comes last, so the title and the 30 percent are already held when the dialog goes
            // away. The script looks for these words only in lines it reads, not in its arguments,
            // so a reopened dialog given them as --text is not cancelled by them.
            window.setStatus("press cancel");
            if (yes) {
                // Both are awaited because the flag and the handler's effect may become visible at
                // different moments.
                ASSERT_TRUE(eventually([&] { return window.isCancelled() && called; })) << text("calls");
                EXPECT_EQ(count("opened"), 1u);
            } else {
                // Kept going: the dialog is open again, with the state it had.
                ASSERT_TRUE(eventually([&] { return count("opened") == 2; })) << text("calls");
                EXPECT_FALSE(window.isCancelled());
                EXPECT_FALSE(called);
            }
        }
        const std::string calls = text("calls");
        EXPECT_NE(calls.find("--question --no-markup --title=Tesselon Launcher "
                             "--text=Do you want to cancel the update? --width=320\n"),
                  std::string::npos)
            << calls;
        if (!yes) {
            // The opening text is read as markup, so angle brackets and the ampersand arrive as
            // entities. Its line feed is a real one here, unlike the escaped form used on the
            // input.
            EXPECT_NE(calls.find("--progress --title=Tesselon Launcher --text=Updating &lt;Java runtime&gt; &amp; "
                                 "co...\n30% press cancel --percentage=30"),
                      std::string::npos)
                << calls;
        }
    }
}

TEST_F(ZenityWindowTest, ADialogThatCannotStayOpenGivesWayToTheConsole) {
    tmp.write("broken", "");
    ZenityDialogOptions options;
    // An exit within ten seconds counts as a failure to open, so the script's immediate exit 1
    // leads to the console and not to the cancel question.
    options.shortestDialogLife = 10s;
    ZenityProgressWindow window(zenity, "Tesselon Launcher", console, options);
    window.setTitle("Updating Java runtime...");
    window.show();
    ASSERT_TRUE(eventually([&] { return window.usesConsole(); }));
    window.setStatus("Downloading update files...");
    window.setProgress(100);
    // The title loses its trailing dots before the colon, and 100 percent is printed without the
    // status.
    EXPECT_EQ(console.str(),
              "tesselon-updater: Updating Java runtime: Downloading update files...\n"
              "tesselon-updater: Updating Java runtime: 100%\n");
    EXPECT_EQ(text("calls").find("--question"), std::string::npos) << "no person pressed Cancel";
    EXPECT_FALSE(window.isCancelled());
}

TEST_F(ZenityWindowTest, TheDialogCarriesTheIconAndAnAmountAloneUpdatesTheLabelAtMostEveryInterval) {
    ZenityDialogOptions options = immediate();
    options.icon = "/usr/share/icons/hicolor/48x48/apps/com.example.tesselon.launcher.png";
    // No label refresh can fall due by time during the test, so a label line must come from a new
    // step.
    options.minInterval = std::chrono::hours(1);
    ZenityProgressWindow window(zenity, "Tesselon Launcher", console, options);
    // Set before show, so it is part of the opening arguments and not of the lines.
    window.setTitle("Updating Java runtime...");
    window.show();
    window.setStatus("Downloading update files...");
    window.setAmount({ProgressPhase::Downloads, 0, 16u << 20});
    window.setProgress(5);  // the bar moves, the label waits
    // 4 MiB of 16 MiB, matching the 25 percent that follows; neither amount produces a line of its
    // own.
    window.setAmount({ProgressPhase::Downloads, 4u << 20, 16u << 20});
    window.setProgress(25);
    window.setStatus("Updating...");  // a new step: at once
    ASSERT_TRUE(eventually([&] { return count("lines") >= 4; })) << text("lines");
    window.hide();
    EXPECT_EQ(text("lines"),
              "#Updating Java runtime...\\nDownloading update files...\n"
              "5\n"
              "25\n"
              "#Updating Java runtime...\\n25% Updating...\n");
    EXPECT_EQ(text("calls"),
              "--progress --title=Tesselon Launcher --text=Updating Java runtime... --percentage=0 --width=420 "
              "--window-icon=/usr/share/icons/hicolor/48x48/apps/com.example.tesselon.launcher.png\n");
}

TEST_F(ZenityWindowTest, TheInstalledIconIsFoundWhereTheDesktopComponentPutsIt) {
    const std::string name = "com.example.tesselon.launcher";
    // The rows fix the order of the search: the player's folder beats the system's even with
    // another size, 48 pixels beat 16 within one folder, and the scalable icon serves when it is
    // the only one. The last row puts a folder where the icon file would be, which must not match.
    const struct {
        const char* label;
        std::vector<std::string> files;  // below tmp
        bool dataHomeSet;
        std::string want;  // below tmp; empty: none
    } cases[] = {
        {"nothing installed", {}, true, ""},
        {"the player's own install", {"data/icons/hicolor/48x48/apps/" + name + ".png"}, true,
         "data/icons/hicolor/48x48/apps/" + name + ".png"},
        {"~/.local/share without XDG_DATA_HOME", {"home/.local/share/icons/hicolor/32x32/apps/" + name + ".png"},
         false, "home/.local/share/icons/hicolor/32x32/apps/" + name + ".png"},
        {"48 pixels before the others",
         {"usr/share/icons/hicolor/16x16/apps/" + name + ".png", "usr/share/icons/hicolor/48x48/apps/" + name + ".png"},
         true, "usr/share/icons/hicolor/48x48/apps/" + name + ".png"},
        {"the player's before the system's",
         {"usr/share/icons/hicolor/48x48/apps/" + name + ".png", "data/icons/hicolor/256x256/apps/" + name + ".png"},
         true, "data/icons/hicolor/256x256/apps/" + name + ".png"},
        {"only the scalable one", {"usr/share/icons/hicolor/scalable/apps/" + name + ".svg"}, true,
         "usr/share/icons/hicolor/scalable/apps/" + name + ".svg"},
        {"a folder at the icon's name", {"usr/share/icons/hicolor/48x48/apps/" + name + ".png/x"}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh folder for each row, so an icon of one case cannot be found by the next.
        temp_dir place;
        for (const std::string& file : c.files) place.write(file, "icon");
        velmora::platform::FakeEnvironment env;
        if (c.dataHomeSet) env.variables["XDG_DATA_HOME"] = place.str("data");
        env.variables["HOME"] = place.str("home");
        // The relative entry stands first, so the search has to get past it to reach the system
        // icons.
        env.variables["XDG_DATA_DIRS"] = "relative/share:" + place.str("usr/share");
        velmora::platform::ScopedEnvironment scope(env);
        EXPECT_EQ(findInstalledIcon(name), c.want.empty() ? "" : place.str(c.want));
    }
}

TEST_F(ZenityWindowTest, TheGraphicalWindowIsChosenOnlyWhereItCanShow) {
    const struct {
        const char* name;
        const char* display;
        const char* versionStatus;
        bool graphical;
    } cases[] = {
        {"no display", nullptr, "0", false},
        {"X display", ":0", "0", true},
        {"display that cannot be opened", ":0", "1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Becomes the exit status of --version. The row without a display has 0 here, so only the
        // missing DISPLAY can turn the graphical window down.
        tmp.write("version", c.versionStatus);
        velmora::platform::FakeEnvironment env;
        env.variables["PATH"] = "relative/bin:" + tmp.str("bin");
        if (c.display) env.variables["DISPLAY"] = c.display;
        velmora::platform::ScopedEnvironment scope(env);
        std::unique_ptr<Window> window = createProgressWindow(console);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(dynamic_cast<ZenityProgressWindow*>(window.get()) != nullptr, c.graphical);
        EXPECT_EQ(dynamic_cast<ConsoleProgressWindow*>(window.get()) != nullptr, !c.graphical);
    }
}

} // namespace
