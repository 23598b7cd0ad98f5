/*
 * Shows update progress in a zenity child process fed line by line over a socket, and moves to the
 * console for good when that dialog cannot stay open. The setters record what they are told in
 * state_ and send only what changed. A watcher thread waits for the dialog to end, reaps it, and
 * either finishes, runs the cancel callback or opens the dialog again. mutex_ guards the shared
 * state; methods ending in "Locked" expect it held, and some release it for a while.
 * createProgressWindow() picks between this window and a plain console one.
 */
#include "application/ZenityProgressWindow.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <system_error>
#include <vector>

#include "application/platform/Environment.h"
#include "application/platform/Process.h"
#include "buildsettings/BuildSettings.h"
#include "logging/Log.h"

namespace {

constexpr const char* kCancelQuestion = "Do you want to cancel the update?";
constexpr int kFullestBar = 99;

// Starts `program` with `arguments`, standard input from `input` (or /dev/null when it is
// -1), standard output and error to /dev/null, no other descriptor inherited. -1 on failure.
pid_t spawnDialog(const std::string& program, const std::vector<std::string>& arguments, int input) {
    using velmora::platform::StreamRedirect;
    velmora::platform::SpawnRequest request;
    request.executable = program;
    request.arguments = arguments;
    request.input = input >= 0 ? StreamRedirect::toDescriptor(input) : StreamRedirect::toNull();
    request.output = StreamRedirect::toNull();
    request.error = StreamRedirect::toNull();
    request.closeOtherDescriptors = true;
    std::error_code ec;
    return velmora::platform::spawnProcess(request, ec);
}

// Waits until `pid` has ended without reaping it, so its pid cannot be reused meanwhile.
void waitUntilEnded(pid_t pid) { velmora::platform::waitForExit(pid, velmora::platform::Reap::later); }

// Reaps `pid`; its exit status, or -1 when it was killed or cannot be reaped.
int reap(pid_t pid) {
    const std::optional<velmora::platform::ProcessExit> ended = velmora::platform::waitForExit(pid);
    return ended && ended->exited() ? ended->status : -1;
}

} // namespace

ZenityProgressWindow::ZenityProgressWindow(std::string zenity, std::string dialogTitle, std::ostream& console,
                                           ZenityDialogOptions options)
    : zenity_(std::move(zenity)),
      dialogTitle_(std::move(dialogTitle)),
      options_(std::move(options)),
      console_(console, options_.consoleWidth) {}

ZenityProgressWindow::~ZenityProgressWindow() {
    std::unique_lock<std::mutex> lock(mutex_);
    // closeDialogLocked() resets closing_ before it returns, so a detached watcher needs visible_
    // to learn that it must not open the dialog again.
    visible_ = false;
    closeDialogLocked(lock);
    // A watcher let go by hide() from its own cancel callback may still be finishing.
    watcherEnded_.wait(lock, [this] { return !watching_; });
}

std::string ZenityProgressWindow::escapeMarkup(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// The dialog reads one command per line, so a raw line break would end the label early and turn
// its rest into a command. A break is sent as the two characters \n, and a backslash is doubled to
// stay distinct from that.
std::string ZenityProgressWindow::escapeLabelLine(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            out += ' ';
        else
            out += c;
    }
    return out;
}

std::string ZenityProgressWindow::labelLocked() const {
    const std::string detail = state_.detail();
    return detail.empty() ? state_.title() : state_.title() + "\n" + detail;
}

void ZenityProgressWindow::sendLabelLocked(bool now) {
    const std::string label = labelLocked();
    if (label == sentLabel_) return;
    const auto at = std::chrono::steady_clock::now();
    // A label that comes too early is dropped, not queued. That loses nothing lasting, because the
    // next call builds the label anew from state_.
    if (!now && at - labelSentAt_ < options_.minInterval) return;
    sentLabel_ = label;
    labelSentAt_ = at;
    sendLocked("#" + escapeLabelLine(label));
}

bool ZenityProgressWindow::openDialogLocked() {
    int ends[2];
    // A socket pair and not a pipe, because sendLocked() uses send() with flags that prevent
    // SIGPIPE and blocking, and send() works on sockets only.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
    // A new dialog gets the current label and percent as arguments, so one opened again in the
    // middle of an update carries on where the last one stood.
    std::vector<std::string> arguments = {"--progress",          "--title=" + dialogTitle_,
                                          "--text=" + escapeMarkup(labelLocked()),
                                          "--percentage=" + std::to_string(percent_), "--width=420"};
    if (!options_.icon.empty()) arguments.push_back("--window-icon=" + options_.icon);
    if (indeterminate_) arguments.push_back("--pulsate");
    pid_t pid = spawnDialog(zenity_, arguments, ends[1]);
    ::close(ends[1]);
    if (pid < 0) {
        ::close(ends[0]);
        LOG(Warning) << "ZenityProgressWindow: could not start " << zenity_;
        return false;
    }
    ::shutdown(ends[0], SHUT_RD);
    input_ = ends[0];
    dialog_ = pid;
    // The label went out with the arguments; noting it here keeps sendLabelLocked() from sending
    // the same text again.
    sentLabel_ = labelLocked();
    openedAt_ = std::chrono::steady_clock::now();
    // When the watcher itself opens the dialog again, watching_ is still true and its loop goes on
    // with the new pid. A new thread first blocks on mutex_, which the caller holds, so it sees
    // dialog_ and input_ already set.
    if (!watching_) {
        if (watcher_.joinable()) watcher_.join();  // ended already: it cleared watching_ last
        watching_ = true;
        watcher_ = std::thread([this] { watch(); });
    }
    return true;
}

// Ends both dialogs and waits for the watcher, with `lock` released meanwhile and held again on
// return. The watcher needs the mutex to reap its child, so joining it under the lock would
// deadlock.
void ZenityProgressWindow::closeDialogLocked(std::unique_lock<std::mutex>& lock) {
    closing_ = true;
    // A pid is reaped and its member reset under one hold of the mutex, so the signal cannot reach
    // a stranger that was given the same number.
    if (dialog_ > 0) ::kill(dialog_, SIGTERM);
    if (question_ > 0) ::kill(question_, SIGTERM);
    // Moved out under the lock, so that a second caller finds nothing to join and the member can
    // take a new thread.
    std::thread watcher = std::move(watcher_);
    lock.unlock();
    if (watcher.joinable()) {
        if (watcher.get_id() == std::this_thread::get_id())
            watcher.detach();  // hide() from the cancel callback: the watcher ends by itself
        else
            watcher.join();
    }
    lock.lock();
    closing_ = false;
}

void ZenityProgressWindow::sendLocked(const std::string& line) {
    // Without a dialog the line is dropped; openDialogLocked() passes the current state when one
    // opens.
    if (input_ < 0) return;
    const std::string data = line + "\n";
    // A dialog that stopped reading loses the update rather than stalling the engine.
    (void)::send(input_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void ZenityProgressWindow::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    watchLocked(lock);
    // Cleared in the same hold of the mutex in which the loop ended, so show() never relies on a
    // watcher that has already decided to stop.
    watching_ = false;
    watcherEnded_.notify_all();  // under the lock: the window may be destroyed once it is released
}

void ZenityProgressWindow::watchLocked(std::unique_lock<std::mutex>& lock) {
    // Each turn follows one dialog process to its end; a further turn comes only when the user
    // kept the update and a new dialog was opened.
    while (dialog_ > 0) {
        const pid_t pid = dialog_;
        lock.unlock();
        waitUntilEnded(pid);
        lock.lock();
        const int status = reap(pid);
        ::close(input_);
        input_ = -1;
        dialog_ = -1;
        // The window ended the dialog itself, so its exit status says nothing about the user.
        if (closing_) return;
        // A dialog that ends this soon counts as broken whatever its status, and is not taken for
        // a cancel; otherwise a failing zenity could be reopened over and over.
        if (std::chrono::steady_clock::now() - openedAt_ < options_.shortestDialogLife) {
            giveUpLocked();
            return;
        }
        // 0: OK pressed on a finished bar, nothing to ask; the next show() opens it again.
        if (status == 0) return;

        // Released because confirmCancel() and hide() lock mutex_ themselves and would deadlock if
        // reached from here with it held. Progress calls from other threads also go on while the
        // user thinks.
        lock.unlock();
        onCancel();
        lock.lock();
        if (isCancelled()) {
            LOG(Info) << "ZenityProgressWindow: the user cancelled the update.";
            const std::function<void()>& callback = cancelCallback();
            if (callback) {
                lock.unlock();
                callback();
                lock.lock();
            }
            return;
        }
        // The window may have been hidden while the question was open; a new dialog would then
        // stay up with nobody to close it.
        if (closing_ || !visible_) return;
        if (!openDialogLocked()) {
            giveUpLocked();
            return;
        }
    }
}

// One way only: once givenUp_ is set, the setters, show() and hide() pass straight to console_. If
// the window is visible, the console is first brought up to date from state_; if not, it stays
// silent until show().
void ZenityProgressWindow::giveUpLocked() {
    if (givenUp_) return;
    givenUp_ = true;
    LOG(Warning) << "ZenityProgressWindow: the progress dialog could not stay open; progress goes to the console.";
    if (!visible_) return;
    console_.setTitle(state_.title());
    console_.show();
    if (!state_.status().empty()) console_.setStatus(state_.status());
    console_.setIndeterminate(indeterminate_);
    if (!indeterminate_ && percent_ > 0) console_.setProgress(percent_);
}

bool ZenityProgressWindow::usesConsole() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return givenUp_;
}

void ZenityProgressWindow::setProgress(double percent) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (givenUp_) return console_.setProgress(percent);
    state_.setPercent(percent);
    // zenity makes OK clickable (and focused) once its bar is full, and leaves it so: a full
    // bar between two updates would let a key press end the dialog of the next one. The bar
    // stops one short; the label says 100%.
    const int whole = std::min(*state_.percent(), kFullestBar);
    if (whole != percent_) {
        percent_ = whole;
        // While the bar pulsates the number is only remembered; setIndeterminate(false) sends it
        // later.
        if (!indeterminate_) sendLocked(std::to_string(whole));
    }
    // The label for 100% skips the minimum interval, since no later call may come to make up for a
    // dropped one.
    sendLabelLocked(*state_.percent() == 100);
}

void ZenityProgressWindow::setAmount(const ProgressAmount& amount) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (givenUp_) return console_.setAmount(amount);
    // Sends nothing itself; the amount shows with the next label that another setter sends.
    state_.setAmount(std::chrono::steady_clock::now(), amount);
}

void ZenityProgressWindow::setTitle(const std::string& title) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (givenUp_) return console_.setTitle(title);
    // Setting the same title again must not reach state_, which would forget the status, percent
    // and amount of the running update.
    if (title == state_.title()) return;
    state_.setTitle(title);
    // The new title made state_ forget that it was busy, while the bar still pulsates; this brings
    // the two into line.
    state_.setBusy(indeterminate_);
    // Another update begins: not on the full bar of the last one.
    if (percent_ != 0) {
        percent_ = 0;
        if (!indeterminate_) sendLocked("0");
    }
    sendLabelLocked(true);
}

void ZenityProgressWindow::setStatus(const std::string& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (givenUp_) return console_.setStatus(status);
    if (status == state_.status()) return;
    state_.setStatus(status);
    sendLabelLocked(true);
}

void ZenityProgressWindow::setIndeterminate(bool indeterminate) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (givenUp_) return console_.setIndeterminate(indeterminate);
    if (indeterminate == indeterminate_) return;
    indeterminate_ = indeterminate;
    state_.setBusy(indeterminate);
    sendLocked(indeterminate ? "pulsate:true" : "pulsate:false");
    // Percentages that arrived while the bar pulsated were not sent, so the bar needs the latest
    // one now.
    if (!indeterminate) sendLocked(std::to_string(percent_));
    sendLabelLocked(true);
}

void ZenityProgressWindow::show() {
    std::unique_lock<std::mutex> lock(mutex_);
    visible_ = true;
    if (givenUp_) return console_.show();
    // While a watcher runs, it opens the dialog again itself if the user keeps the update.
    if (dialog_ > 0 || watching_) return;
    if (!openDialogLocked()) giveUpLocked();
}

void ZenityProgressWindow::hide() {
    std::unique_lock<std::mutex> lock(mutex_);
    visible_ = false;
    if (givenUp_) return console_.hide();
    closeDialogLocked(lock);
}

bool ZenityProgressWindow::confirmCancel() {
    std::unique_lock<std::mutex> lock(mutex_);
    // closeDialogLocked() has already sent its signals by then; a question started now would get
    // none and stay open.
    if (closing_) return false;
    pid_t pid = spawnDialog(zenity_,
                            {"--question", "--no-markup", "--title=" + dialogTitle_, std::string("--text=") + kCancelQuestion,
                             "--width=320"},
                            -1);
    if (pid < 0) return false;
    question_ = pid;
    // Released during the wait so that closeDialogLocked() can take the mutex and end the question
    // through question_.
    lock.unlock();
    waitUntilEnded(pid);
    lock.lock();
    question_ = -1;
    // reap() stands first so that the child is reaped even when the window is closing; a window
    // being closed never counts as a yes.
    return reap(pid) == 0 && !closing_;
}

std::string findInstalledIcon(const std::string& name) {
    const velmora::platform::Environment& env = velmora::platform::environment();
    std::vector<std::string> roots;
    const std::string dataHome = env.variable("XDG_DATA_HOME").value_or("");
    if (!dataHome.empty() && dataHome[0] == '/')
        roots.push_back(dataHome);
    else if (const std::string home = env.variable("HOME").value_or(""); !home.empty() && home[0] == '/')
        roots.push_back(home + "/.local/share");
    std::string dirs = env.variable("XDG_DATA_DIRS").value_or("");
    if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
    // Splits at colons: "/a:/b" gives "/a" from 0 to 2, then "/b" from 3 to 5, and start becomes
    // 6, past the size of 5. With no colon left, find() returns npos, which min() turns into the
    // end of the text.
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        // Empty and relative entries are skipped, so the search does not depend on the current
        // folder.
        if (!dir.empty() && dir[0] == '/') roots.push_back(dir);
        start = end + 1;
    }
    // A size that looks right in a title bar first; the SVG needs gdk-pixbuf's SVG loader.
    static const char* const kinds[] = {"48x48", "64x64", "32x32", "128x128", "256x256", "512x512",
                                        "24x24", "22x22", "16x16", "scalable"};
    // The folder outranks the size: a 16x16 icon in the user's own data folder wins over a 48x48
    // one in /usr/share.
    for (const std::string& root : roots) {
        for (const char* kind : kinds) {
            const std::string extension = std::string(kind) == "scalable" ? ".svg" : ".png";
            const std::string file = root + "/icons/hicolor/" + kind + "/apps/" + name + extension;
            struct stat status {};
            if (::stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(file.c_str(), R_OK) == 0)
                return file;
        }
    }
    // With an empty result openDialogLocked() leaves out the icon argument.
    return "";
}

std::unique_ptr<Window> createProgressWindow(std::ostream& console, std::optional<std::size_t> consoleWidth) {
    const velmora::platform::Environment& env = velmora::platform::environment();
    // A variable that is set but empty counts as not set.
    auto set = [&](const char* name) { return !env.variable(name).value_or("").empty(); };
    if (set("DISPLAY") || set("WAYLAND_DISPLAY")) {
        std::string zenity = velmora::platform::findOnPath("zenity", env.variable("PATH").value_or(""));
        // `zenity --version` fails when the display cannot be opened.
        if (!zenity.empty()) {
            pid_t probe = spawnDialog(zenity, {"--version"}, -1);
            // reap() blocks until the probe has ended. A failed start, a signal or a status other
            // than 0 all lead to the console window.
            if (probe > 0 && reap(probe) == 0) {
                ZenityDialogOptions options;
                options.icon = findInstalledIcon(velmora::buildSettings().appId);
                options.consoleWidth = consoleWidth;
                return std::make_unique<ZenityProgressWindow>(zenity, "Tesselon Launcher", console, options);
            }
            LOG(Info) << "ZenityProgressWindow: zenity cannot open the display; progress goes to the console.";
        }
    }
    return std::make_unique<ConsoleProgressWindow>(console, consoleWidth);
}
