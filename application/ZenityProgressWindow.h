// The updater's progress window in a graphical session: a `zenity --progress` dialog.
//
// The dialog is a child process (started without a shell) that reads its state from its
// standard input, which is our end of a socket pair: a number sets the bar, "#" + text the
// label, "pulsate:true" / "pulsate:false" switch between the busy display and the bar.
// Writes never block and never raise SIGPIPE, so a dialog that stopped reading costs the
// engine nothing. The label holds the title and, on a second line, the text the console
// window shows after it (ProgressText.h: the step while busy, else the percent with bytes,
// speed and time left, or the operations applied); a change of the amount alone updates it
// at most every `minInterval`. The dialog carries the launcher's icon where one is
// installed (findInstalledIcon).
//
// Cancelling: when the user presses Cancel (or closes the dialog) zenity exits on its own.
// A watcher thread sees that, calls onCancel(), whose confirmCancel() asks with
// `zenity --question` whether to cancel the update; "yes" marks the window cancelled (the
// engine polls isCancelled()) and calls the stored cancel callback if there is one; "no"
// opens the progress dialog again with the current state. A dialog that cannot stay up
// (it ends within a second of being opened) is given up for the console window, so a lost
// display never turns into a loop of dialogs. The bar never goes past 99: zenity makes OK
// clickable once its bar is full and keeps it so, also through the next update; the label
// says 100%.
//
// Ownership: owns the dialog processes; the destructor closes them and waits for the
// watcher to end (it must not run on the watcher thread, i.e. in the cancel callback).
// Threads: every operation may be called from any thread (the network worker reports
// progress); one mutex guards the state. The cancel callback runs on the watcher thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <thread>

#include "application/ConsoleProgressWindow.h"
#include "application/ProgressText.h"
#include "application/tasks/Window.h"

struct ZenityDialogOptions {
    // The dialogs' window icon: an image file (--window-icon); empty: zenity's own.
    std::string icon;
    // A dialog that ends sooner was not closed by a person.
    std::chrono::milliseconds shortestDialogLife{1000};
    // The shortest time between two label updates that only a new amount caused.
    std::chrono::milliseconds minInterval{250};
    // The columns of the terminal the console writes to, when it is one.
    std::optional<std::size_t> consoleWidth;
};

class ZenityProgressWindow : public Window {
public:
    // `zenity`: the absolute path of the program; `dialogTitle`: the dialogs' window title;
    // `console`: where the window writes once the dialog had to be given up.
    ZenityProgressWindow(std::string zenity, std::string dialogTitle, std::ostream& console,
                         ZenityDialogOptions options = {});
    ~ZenityProgressWindow() override;
    ZenityProgressWindow(const ZenityProgressWindow&) = delete;
    ZenityProgressWindow& operator=(const ZenityProgressWindow&) = delete;

    void setProgress(double percent) override;
    void setTitle(const std::string& title) override;
    void setStatus(const std::string& status) override;
    void show() override;
    void setIndeterminate(bool indeterminate) override;
    void hide() override;
    // Asks with `zenity --question`; true when the user answered yes.
    bool confirmCancel() override;
    void setAmount(const ProgressAmount& amount) override;

    // Whether the dialog was given up and the console window is used instead.
    bool usesConsole() const;

    // The text zenity reads: markup characters escaped (for --text); backslashes and line
    // breaks escaped for zenity to unescape, other control characters as spaces (for "#"
    // lines).
    static std::string escapeMarkup(const std::string& text);
    static std::string escapeLabelLine(const std::string& text);

private:
    bool openDialogLocked();
    void closeDialogLocked(std::unique_lock<std::mutex>& lock);
    void sendLocked(const std::string& line);
    std::string labelLocked() const;
    // Sends the label when it changed (and, unless `now`, when minInterval has passed).
    void sendLabelLocked(bool now);
    void watch();
    void watchLocked(std::unique_lock<std::mutex>& lock);
    void giveUpLocked();

    const std::string zenity_;
    const std::string dialogTitle_;
    const ZenityDialogOptions options_;
    ConsoleProgressWindow console_;

    mutable std::mutex mutex_;
    bool visible_ = false;
    bool closing_ = false;
    bool givenUp_ = false;
    bool watching_ = false;  // the watcher thread runs (it clears this last, under the lock)
    std::condition_variable watcherEnded_;  // notified when watching_ is cleared
    bool indeterminate_ = false;
    ProgressState state_;
    std::string sentLabel_;
    std::chrono::steady_clock::time_point labelSentAt_{};
    int percent_ = 0;
    pid_t dialog_ = -1;
    pid_t question_ = -1;
    int input_ = -1;
    std::chrono::steady_clock::time_point openedAt_{};
    std::thread watcher_;
};

// The installed icon called `name` (the desktop entry's icon, the launcher's id): the first
// of hicolor's 48, 64, 32, 128, 256, 512, 24, 22 and 16 pixel PNGs and its scalable SVG
// found in $XDG_DATA_HOME (default ~/.local/share), then in each folder of $XDG_DATA_DIRS
// (default /usr/local/share:/usr/share), under icons/hicolor/<size>/apps/; empty when none
// is there.
std::string findInstalledIcon(const std::string& name);

// The updater's window: a ZenityProgressWindow in a graphical session (DISPLAY or
// WAYLAND_DISPLAY set) where zenity is on PATH and can open the display, else a
// ConsoleProgressWindow on `console`. `consoleWidth`: the columns of the terminal `console`
// writes to, when it is one (ConsoleProgressWindow::terminalWidthOf).
std::unique_ptr<Window> createProgressWindow(std::ostream& console,
                                             std::optional<std::size_t> consoleWidth = std::nullopt);
