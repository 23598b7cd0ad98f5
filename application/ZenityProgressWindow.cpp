#include "application/ZenityProgressWindow.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <vector>

#include "application/platform/Environment.h"
#include "application/platform/Process.h"
#include "logging/Log.h"

extern char** environ;

namespace {

constexpr const char* kCancelQuestion = "Do you want to cancel the update?";

// Starts `program` with `arguments`, standard input from `input` (or /dev/null when it is
// -1), standard output and error to /dev/null, no other descriptor inherited. -1 on failure.
pid_t spawnDialog(const std::string& program, const std::vector<std::string>& arguments, int input) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0)
        posix_spawn_file_actions_adddup2(&actions, input, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits until `pid` has ended without reaping it, so its pid cannot be reused meanwhile.
void waitUntilEnded(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

// Reaps `pid`; its exit status, or -1 when it was killed or cannot be reaped.
int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

ZenityProgressWindow::ZenityProgressWindow(std::string zenity, std::string dialogTitle, std::ostream& console,
                                           std::chrono::milliseconds shortestDialogLife)
    : zenity_(std::move(zenity)),
      dialogTitle_(std::move(dialogTitle)),
      console_(console),
      shortestDialogLife_(shortestDialogLife) {}

ZenityProgressWindow::~ZenityProgressWindow() {
    std::unique_lock<std::mutex> lock(mutex_);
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
    return status_.empty() ? title_ : title_ + "\n" + status_;
}

bool ZenityProgressWindow::openDialogLocked() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
    std::vector<std::string> arguments = {"--progress",          "--title=" + dialogTitle_,
                                          "--text=" + escapeMarkup(labelLocked()),
                                          "--percentage=" + std::to_string(percent_), "--width=420"};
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
    openedAt_ = std::chrono::steady_clock::now();
    if (!watching_) {
        if (watcher_.joinable()) watcher_.join();  // ended already: it cleared watching_ last
        watching_ = true;
        watcher_ = std::thread([this] { watch(); });
    }
    return true;
}

void ZenityProgressWindow::closeDialogLocked(std::unique_lock<std::mutex>& lock) {
    closing_ = true;
    if (dialog_ > 0) ::kill(dialog_, SIGTERM);
    if (question_ > 0) ::kill(question_, SIGTERM);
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
    if (input_ < 0) return;
    const std::string data = line + "\n";
    // A dialog that stopped reading loses the update rather than stalling the engine.
    (void)::send(input_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void ZenityProgressWindow::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    watchLocked(lock);
    watching_ = false;
    watcherEnded_.notify_all();  // under the lock: the window may be destroyed once it is released
}

void ZenityProgressWindow::watchLocked(std::unique_lock<std::mutex>& lock) {
    while (dialog_ > 0) {
        const pid_t pid = dialog_;
        lock.unlock();
        waitUntilEnded(pid);
        lock.lock();
        const int status = reap(pid);
        ::close(input_);
        input_ = -1;
        dialog_ = -1;
        if (closing_) return;
        if (std::chrono::steady_clock::now() - openedAt_ < shortestDialogLife_) {
            giveUpLocked();
            return;
        }
        // 0: OK pressed on a finished bar, nothing to ask; the next show() opens it again.
        if (status == 0) return;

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
        if (closing_ || !visible_) return;
        if (!openDialogLocked()) {
            giveUpLocked();
            return;
        }
    }
}

void ZenityProgressWindow::giveUpLocked() {
    if (givenUp_) return;
    givenUp_ = true;
    LOG(Warning) << "ZenityProgressWindow: the progress dialog could not stay open; progress goes to the console.";
    if (!visible_) return;
    console_.show();
    console_.setTitle(title_);
    if (!status_.empty()) console_.setStatus(status_);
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
    int whole = std::isnan(percent) ? 0 : static_cast<int>(std::clamp(percent, 0.0, 100.0));
    if (whole == percent_) return;
    percent_ = whole;
    if (!indeterminate_) sendLocked(std::to_string(whole));
}

void ZenityProgressWindow::setTitle(const std::string& title) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (givenUp_) return console_.setTitle(title);
    title_ = title;
    sendLocked("#" + escapeLabelLine(labelLocked()));
}

void ZenityProgressWindow::setStatus(const std::string& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (givenUp_) return console_.setStatus(status);
    if (status == status_) return;
    status_ = status;
    sendLocked("#" + escapeLabelLine(labelLocked()));
}

void ZenityProgressWindow::setIndeterminate(bool indeterminate) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (givenUp_) return console_.setIndeterminate(indeterminate);
    if (indeterminate == indeterminate_) return;
    indeterminate_ = indeterminate;
    sendLocked(indeterminate ? "pulsate:true" : "pulsate:false");
    if (!indeterminate) sendLocked(std::to_string(percent_));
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
    if (closing_) return false;
    pid_t pid = spawnDialog(zenity_,
                            {"--question", "--no-markup", "--title=" + dialogTitle_, std::string("--text=") + kCancelQuestion,
                             "--width=320"},
                            -1);
    if (pid < 0) return false;
    question_ = pid;
    lock.unlock();
    waitUntilEnded(pid);
    lock.lock();
    question_ = -1;
    return reap(pid) == 0 && !closing_;
}

std::unique_ptr<Window> createProgressWindow(std::ostream& console) {
    const velmora::platform::Environment& env = velmora::platform::environment();
    auto set = [&](const char* name) { return !env.variable(name).value_or("").empty(); };
    if (set("DISPLAY") || set("WAYLAND_DISPLAY")) {
        std::string zenity = velmora::platform::findOnPath("zenity", env.variable("PATH").value_or(""));
        // `zenity --version` fails when the display cannot be opened.
        if (!zenity.empty()) {
            pid_t probe = spawnDialog(zenity, {"--version"}, -1);
            if (probe > 0 && reap(probe) == 0)
                return std::make_unique<ZenityProgressWindow>(zenity, "Tesselon Launcher", console);
            LOG(Info) << "ZenityProgressWindow: zenity cannot open the display; progress goes to the console.";
        }
    }
    return std::make_unique<ConsoleProgressWindow>(console);
}
