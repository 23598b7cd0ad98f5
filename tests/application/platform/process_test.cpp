// The one spawner and the one wait of the platform layer (spawnProcess, waitForExit), and
// the one retry of interrupted calls (retry_interrupted) they and every other layer use.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "application/platform/Process.h"
#include "filesystem/retry.h"
#include "test_support/temp_dir.h"

namespace platform = velmora::platform;
using platform::StreamRedirect;
using velmora::test_support::temp_dir;

namespace {

// What /proc/<pid>/fd/<n> names, or "" when the process has no descriptor n.
std::string descriptorTarget(pid_t pid, int n) {
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(n);
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
    // readlink does not end its result with a zero byte, so the string is built from the returned
    // length. The -1 for a missing process or descriptor becomes the empty string.
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

// A descriptor the test opens itself, closed at the end.
struct Descriptor {
    // A negative value is a failed open. The tests check for it, and the destructor then has
    // nothing to close.
    int fd = -1;
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same number twice, and the second close could hit a descriptor opened
    // in the meantime.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

// Where a case sends one standard stream of the child.
enum class To { ours, null, file, held };

// One request: where streams 0, 1 and 2 go, and whether the child's other descriptors are to be
// closed.
struct RedirectCase {
    const char* name;
    To input, output, error;
    bool closeOthers;
};

void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

class SpawnRedirects : public ::testing::TestWithParam<RedirectCase> {};

// The child (a sleep, looked at through /proc while it runs) has each standard stream where
// the request put it, and a descriptor of ours that is not close-on-exec only when the
// request does not close the others.
TEST_P(SpawnRedirects, PutEachStandardStreamWhereTheRequestSays) {
    const RedirectCase& c = GetParam();
    temp_dir tmp;
    tmp.write("in.txt", "input\n");
    tmp.write("held.txt", "");
    const Descriptor held(::open(tmp.str("held.txt").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(held.fd, 0);
    // Not close-on-exec, far above what a starting program opens for itself.
    const Descriptor leaked(::fcntl(held.fd, F_DUPFD, 60));
    // F_DUPFD returns the lowest free number from 60 upwards, and the copy does not take over the
    // close-on-exec flag of held.fd. Both refer to held.txt, so the child's table shows which one
    // got through.
    ASSERT_GE(leaked.fd, 60);

    // Indexed by stream number: 0 input, 1 output, 2 error.
    const std::string files[] = {tmp.str("in.txt"), tmp.str("out.txt"), tmp.str("err.txt")};
    // Translates a table entry into the redirect for the request. Its counterpart below gives the
    // target that /proc should then show for the same entry.
    auto redirect = [&](To to, int stream) {
        switch (to) {
        case To::ours: return StreamRedirect{};
        case To::null: return StreamRedirect::toNull();
        case To::file: return StreamRedirect::toFile(files[stream]);
        case To::held: return StreamRedirect::toDescriptor(held.fd);
        }
        return StreamRedirect{};
    };
    auto expected = [&](To to, int stream) {
        switch (to) {
        // An inherited stream must name whatever ours names at this moment, be it a terminal, a
        // pipe or a file, so the test does not depend on how it was started.
        case To::ours: return descriptorTarget(::getpid(), stream);
        case To::null: return std::string("/dev/null");
        case To::file: return files[stream];
        case To::held: return tmp.str("held.txt");
        }
        return std::string();
    };

    platform::SpawnRequest request;
    request.executable = "/bin/sleep";
    // Long enough for the child to be still running while its descriptors are read. It is killed
    // afterwards, so the test does not wait for the minute to pass.
    request.arguments = {"60"};
    request.input = redirect(c.input, 0);
    request.output = redirect(c.output, 1);
    request.error = redirect(c.error, 2);
    request.closeOtherDescriptors = c.closeOthers;
    std::error_code ec;
    // The checks below need the new program to be in place when this returns. Before the exec the
    // child would still hold held.fd, since close-on-exec takes effect only there.
    const pid_t pid = platform::spawnProcess(request, ec);
    ASSERT_GT(pid, 0) << ec.message();

    const To streams[] = {c.input, c.output, c.error};
    for (int n = 0; n < 3; ++n) EXPECT_EQ(descriptorTarget(pid, n), expected(streams[n], n)) << "descriptor " << n;
    // Even when held.txt is on the standard streams, the original number must be gone. The
    // redirect is a copy onto 0, 1 or 2, and the source closes at the exec.
    EXPECT_EQ(descriptorTarget(pid, held.fd), "") << "a close-on-exec descriptor of ours";
    EXPECT_EQ(descriptorTarget(pid, leaked.fd), c.closeOthers ? "" : tmp.str("held.txt"))
        << "a descriptor of ours that is not close-on-exec";

    ::kill(pid, SIGKILL);
    // Besides giving the result this reaps the child, which would otherwise stay behind as a
    // zombie.
    const std::optional<platform::ProcessExit> ended = platform::waitForExit(pid);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->signal, SIGKILL);
    if (c.output == To::file) {
        struct stat st {};
        ASSERT_EQ(::stat(files[1].c_str(), &st), 0);
        // out.txt did not exist before, so its mode comes from its creation. The common 0666 under
        // a umask of 022 would give 0644, which others could read.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "an output file is the user's own";
    }
}

// OneDescriptorOnAllThree needs the same source copied three times, so it must not be closed after
// its first use. In MixedAndOthersClosed the source has to be copied onto stream 0 before the
// other descriptors go. InheritedWithOthersClosed shows that the closing leaves 0, 1 and 2 alone.
INSTANTIATE_TEST_SUITE_P(
    Process, SpawnRedirects,
    ::testing::Values(RedirectCase{"AllInherited", To::ours, To::ours, To::ours, false},
                      RedirectCase{"AllNull", To::null, To::null, To::null, false},
                      RedirectCase{"Files", To::file, To::file, To::file, false},
                      RedirectCase{"OneDescriptorOnAllThree", To::held, To::held, To::held, false},
                      RedirectCase{"MixedAndOthersClosed", To::held, To::null, To::file, true},
                      RedirectCase{"InheritedWithOthersClosed", To::ours, To::ours, To::ours, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Process, FileRedirectsCarryTheDataAndAnOutputFileIsEmptiedFirst) {
    temp_dir tmp;
    tmp.write("in.txt", "first line\nsecond line\n");
    // The old text has 54 characters and the new output 23. If the file were opened without being
    // emptied, the end of the old text would still follow the new lines.
    tmp.write("out.txt", "a longer text that was there before the child started\n");
    platform::SpawnRequest request;
    request.executable = "/bin/sh";
    // cat carries the input file to standard output and the echo writes to standard error, so one
    // run covers all three redirects.
    request.arguments = {"-c", "cat; echo to-error >&2"};
    request.input = StreamRedirect::toFile(tmp.str("in.txt"));
    request.output = StreamRedirect::toFile(tmp.str("out.txt"));
    request.error = StreamRedirect::toFile(tmp.str("err.txt"));
    std::error_code ec;
    const pid_t pid = platform::spawnProcess(request, ec);
    ASSERT_GT(pid, 0) << ec.message();
    const std::optional<platform::ProcessExit> ended = platform::waitForExit(pid);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->shellStatus(), 0);
    EXPECT_EQ(tmp.read("out.txt"), "first line\nsecond line\n");
    EXPECT_EQ(tmp.read("err.txt"), "to-error\n");
}

TEST(Process, ADescriptorRedirectIsThePipeWhoseOtherEndWeKeep) {
    int ends[2];
    // Close-on-exec on both ends keeps the child from holding the pipe under any number other than
    // the stream it was redirected to.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    platform::SpawnRequest request;
    request.executable = "/bin/sh";
    request.arguments = {"-c", "echo through the pipe"};
    request.output = StreamRedirect::toDescriptor(ends[1]);
    request.closeOtherDescriptors = true;
    std::error_code ec;
    const pid_t pid = platform::spawnProcess(request, ec);
    ::close(ends[1]);
    ASSERT_GT(pid, 0) << ec.message();
    std::string got;
    char buffer[64];
    ssize_t n;
    // The read returns 0 only when no write end is open any more. Our own was therefore closed
    // right after the spawn, otherwise this loop would block for good. retry_interrupted keeps a
    // signal from looking like the end of the data.
    while ((n = velmora::filesystem::retry_interrupted([&] { return ::read(ends[0], buffer, sizeof buffer); })) > 0)
        got.append(buffer, static_cast<std::size_t>(n));
    ::close(ends[0]);
    EXPECT_EQ(got, "through the pipe\n") << "and the end of file once the child is gone";
    EXPECT_TRUE(platform::waitForExit(pid).has_value());
}

// One script and the three views of its end: the exit status, the signal that ended it (0 for
// none), and both folded into one number as a shell reports it.
struct ExitCase {
    const char* name;
    const char* script;
    int status, signal, shellStatus;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class WaitForExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(WaitForExit, SaysHowTheChildEnded) {
    const ExitCase& c = GetParam();
    platform::SpawnRequest request;
    request.executable = "/bin/sh";
    request.arguments = {"-c", c.script};
    std::error_code ec;
    const pid_t pid = platform::spawnProcess(request, ec);
    ASSERT_GT(pid, 0) << ec.message();
    const std::optional<platform::ProcessExit> ended = platform::waitForExit(pid);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->status, c.status);
    EXPECT_EQ(ended->signal, c.signal);
    // exited() is true exactly when no signal ended the child. A status of 0 alone does not mean
    // success, because it is also 0 for a killed child.
    EXPECT_EQ(ended->exited(), c.signal == 0);
    EXPECT_EQ(ended->shellStatus(), c.shellStatus);
}

// An exit status has eight bits, so 255 is the highest that can come back. SIGTERM is 15 and gives
// a shell status of 143, SIGKILL is 9 and gives 137. In those two rows status stays 0.
INSTANTIATE_TEST_SUITE_P(Process, WaitForExit,
                         ::testing::Values(ExitCase{"Success", "exit 0", 0, 0, 0},
                                           ExitCase{"Failure", "exit 3", 3, 0, 3},
                                           ExitCase{"HighestStatus", "exit 255", 255, 0, 255},
                                           ExitCase{"Terminated", "kill -TERM $$", 0, SIGTERM, 128 + SIGTERM},
                                           ExitCase{"Killed", "kill -KILL $$", 0, SIGKILL, 128 + SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Process, ReapLaterKeepsTheEndedChildUntilTheNextWait) {
    platform::SpawnRequest request;
    request.executable = "/bin/sh";
    request.arguments = {"-c", "exit 7"};
    std::error_code ec;
    const pid_t pid = platform::spawnProcess(request, ec);
    ASSERT_GT(pid, 0) << ec.message();

    // Reads how the child ended without releasing it, so its pid cannot be given to another
    // process yet.
    const std::optional<platform::ProcessExit> seen = platform::waitForExit(pid, platform::Reap::later);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->status, 7);
    // Signal 0 sends nothing and checks only that the process exists, which is still true of an
    // ended child that has not been reaped.
    EXPECT_EQ(::kill(pid, 0), 0) << "the ended child still holds its pid";

    const std::optional<platform::ProcessExit> reaped = platform::waitForExit(pid);
    ASSERT_TRUE(reaped.has_value());
    EXPECT_EQ(reaped->status, 7);
    // The wait before this released the child, so there is nothing left to wait for and the answer
    // is an empty optional instead of a stale status.
    EXPECT_FALSE(platform::waitForExit(pid).has_value()) << "reaped already";
}

// The name also selects the fault that the test body puts into the request. A row whose name has
// no matching branch there would start /bin/true normally and fail the test.
struct FailureCase {
    const char* name;
    std::errc error;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class SpawnFailure : public ::testing::TestWithParam<FailureCase> {};

// A failure in the child before its program runs is the spawn's own: -1 and the reason.
TEST_P(SpawnFailure, IsReportedWithItsReason) {
    const FailureCase& c = GetParam();
    temp_dir tmp;
    // Written without execute permission, which is refused before its content matters. Hence the
    // expected permission_denied.
    tmp.write("plain-file", "not a program\n");
    platform::SpawnRequest request;
    // A program that would start without trouble, so the one change made below is the sole reason
    // for the failure.
    request.executable = "/bin/true";
    // A std::string, because == on two char pointers would compare addresses and not the text.
    const std::string name = c.name;
    if (name == "MissingExecutable") request.executable = tmp.str("missing");
    if (name == "NotExecutable") request.executable = tmp.str("plain-file");
    if (name == "MissingWorkingDirectory") request.workingDirectory = tmp.str("missing");
    if (name == "MissingInputFile") request.input = StreamRedirect::toFile(tmp.str("missing"));
    if (name == "OutputInMissingFolder") request.output = StreamRedirect::toFile(tmp.str("missing/out.txt"));
    if (name == "RedirectFromNoDescriptor") request.error = StreamRedirect::toDescriptor(-1);
    // Handing over a descriptor and closing all others are refused together as an invalid request.
    // Each is set here on an otherwise valid request.
    if (name == "HandedWithOthersClosed") {
        request.handed = {{STDERR_FILENO, 3}};
        request.closeOtherDescriptors = true;
    }
    std::error_code ec;
    EXPECT_EQ(platform::spawnProcess(request, ec), -1);
    // Comparing two error codes compares the category as well as the number, so spawnProcess has
    // to report its reason in the generic category that make_error_code uses.
    EXPECT_EQ(ec, std::make_error_code(c.error)) << ec.message();
}

// Four rows share no_such_file_or_directory although different steps fail: finding the program,
// entering the working directory, opening the input and creating the output. Each of these reasons
// has to travel back from the child to the caller.
INSTANTIATE_TEST_SUITE_P(Process, SpawnFailure,
                         ::testing::Values(FailureCase{"MissingExecutable", std::errc::no_such_file_or_directory},
                                           FailureCase{"NotExecutable", std::errc::permission_denied},
                                           FailureCase{"MissingWorkingDirectory", std::errc::no_such_file_or_directory},
                                           FailureCase{"MissingInputFile", std::errc::no_such_file_or_directory},
                                           FailureCase{"OutputInMissingFolder", std::errc::no_such_file_or_directory},
                                           FailureCase{"RedirectFromNoDescriptor", std::errc::bad_file_descriptor},
                                           FailureCase{"HandedWithOthersClosed", std::errc::invalid_argument}),
                         [](const auto& info) { return std::string(info.param.name); });

// A call that fails `interruptions` times with `first` before it returns `last`.
struct ScriptedCall {
    int interruptions;
    int first;
    int calls = 0;
    int operator()() {
        ++calls;
        // With interruptions at 3, calls 1 to 3 fail and call 4 returns 5.
        if (calls <= interruptions) {
            errno = first;
            return -1;
        }
        errno = 0;
        return 5;
    }
};

TEST(RetryInterrupted, RepeatsOnlyWhatASignalCutShort) {
    ScriptedCall interrupted{3, EINTR};
    // Passed by std::ref so that the calls are counted in this object. A copy would leave the
    // count at 0 here.
    EXPECT_EQ(velmora::filesystem::retry_interrupted(std::ref(interrupted)), 5);
    // Three interrupted calls and the one that succeeds.
    EXPECT_EQ(interrupted.calls, 4);

    ScriptedCall refused{3, EACCES};
    EXPECT_EQ(velmora::filesystem::retry_interrupted(std::ref(refused)), -1);
    // An error other than an interruption is final. The script would have succeeded on its fourth
    // call, so a wrong retry would show in the count.
    EXPECT_EQ(refused.calls, 1);
    EXPECT_EQ(errno, EACCES) << "errno as the failed call left it";

    ScriptedCall busy{2, EAGAIN};
    EXPECT_EQ(velmora::filesystem::retry_interrupted(std::ref(busy)), -1) << "EAGAIN only when asked";
    EXPECT_EQ(busy.calls, 1);
    ScriptedCall busyAsked{2, EAGAIN};
    // The second argument decides which results are failures, and the true after it lets EAGAIN be
    // repeated as well. Two refusals and one success make three calls.
    EXPECT_EQ(velmora::filesystem::retry_interrupted(std::ref(busyAsked), [](int r) { return r == -1; }, true), 5);
    EXPECT_EQ(busyAsked.calls, 3);

    // A result that is no failure is returned whatever errno an earlier call left.
    int calls = 0;
    // errno is set to EINTR beforehand and the call leaves it alone. A loop that looked at errno
    // without first looking at the result would repeat a call that had succeeded.
    errno = EINTR;
    EXPECT_EQ(velmora::filesystem::retry_interrupted([&] { return ++calls, 0; }), 0);
    EXPECT_EQ(calls, 1);
}

} // namespace
