// The command line as an operator runs it: statuses, messages, --json, --help.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include <algorithm>

#include "test_support/temp_dir.h"
#include "utils/SHA1.h"

namespace {

// Runs the built tesselon-publish program through the shell inside a temporary folder and checks
// its status, its output and the site folder it writes. `run` quotes the arguments, captures both
// streams in files and returns them as one Outcome. The larger tests begin with makeSite, which
// leaves a signed site and sets the public key that checkSite passes on; commands that change the
// signed channel get their key through keyed. Uploads go to a recording shell script, or in one
// test to the real rclone. Throughout, status 1 means a failed operation and 2 a usage error.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Each test has its own instance and so its own folder and site. The process environment is
// shared, so a test that sets a variable for the tool has to unset it again.
class CommandLine : public ::testing::Test {
protected:
    // Runs the tool with `arguments` (each quoted for the shell) from the temporary folder.
    Outcome run(const std::vector<std::string>& arguments) {
        // Relative names in `arguments` resolve in the temporary folder. Input comes from
        // /dev/null, so the tool cannot wait for the terminal, and each run overwrites the two
        // output files of the one before.
        const int raw = std::system(("cd '" + tmp.str() + "' && " + commandLine(arguments) +
                                     " >out.txt 2>err.txt </dev/null").c_str());
        Outcome outcome;
        // system() gives a wait status; -1 stands for a command that did not end through exit.
        outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        outcome.out = tmp.read("out.txt");
        outcome.err = tmp.read("err.txt");
        return outcome;
    }

    // Nothing can be escaped inside single quotes, so a quote in the text closes them, adds an
    // escaped quote and opens them again: it's becomes 'it'\''s'. Characters such as ; and $ stay
    // literal, and an empty argument becomes ''.
    static std::string quoted(const std::string& a) {
        std::string out = "'";
        for (char c : a) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }
    static std::string commandLine(const std::vector<std::string>& arguments) {
        // The adjacent literals are joined at compile time, so TESSELON_PUBLISH has to be a string
        // literal macro.
        std::string command = "'" TESSELON_PUBLISH "'";
        for (const std::string& a : arguments) command += " " + quoted(a);
        return command;
    }

    // A stand-in for rclone: records each call's arguments (one per line, a blank line after
    // each call) and the list files it was given, and fails the call numbered $FAIL_CALL.
    std::string fakeRclone() {
        // The script finds its own folder through $0, so its records land beside it whatever
        // folder it is started from.
        const std::string script = tmp.str("fake-rclone");
        // A call's number is the count of blank lines already in the log plus one: after two calls
        // the next is 3. Deleting the log therefore restarts the numbering. A call told to fail
        // does so only after it was recorded, so it still shows up in rcloneCalls.
        tmp.write("fake-rclone", R"(#!/bin/sh
log="$(dirname "$0")/rclone-calls.txt"
n=$(( $(grep -c '^$' "$log" 2>/dev/null || echo 0) + 1 ))
prev=
for a in "$@"; do
  printf '%s\n' "$a" >>"$log"
  [ "$prev" = --files-from-raw ] && cp "$a" "$(dirname "$0")/list-$n.txt"
  prev=$a
done
echo >>"$log"
# Held until $HOLD.go appears, for at most 30 s.
i=0
[ -n "$HOLD" ] && { touch "$HOLD.running"; while [ ! -e "$HOLD.go" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; }
[ "$FAIL_CALL" = "$n" ] && exit 3
exit 0
)");
        ::chmod(script.c_str(), 0755);
        return script;
    }
    // The calls the fake rclone saw, each its list of arguments.
    std::vector<std::vector<std::string>> rcloneCalls() {
        // Starts with one empty call to fill, and each blank line opens another. Two recorded
        // calls thus give three entries, and the empty last one is dropped at the end; with no log
        // at all the result is empty. An empty argument would be taken for the end of a call.
        std::vector<std::vector<std::string>> calls(1);
        // The existence check comes first because tmp.read fails the test on a missing file.
        std::istringstream in(tmp.exists("rclone-calls.txt") ? tmp.read("rclone-calls.txt") : "");
        for (std::string line; std::getline(in, line);) {
            if (line.empty())
                calls.emplace_back();
            else
                calls.back().push_back(line);
        }
        calls.pop_back();
        return calls;
    }

    // A site with one promoted release, its channel signed with the key release.key.
    void makeSite() {
        // A failed ASSERT in here returns from this helper only; the calling test goes on.
        Outcome o = run({"keygen", "release.key"});
        ASSERT_EQ(o.status, 0) << o.err;
        // The public key is the first line keygen prints.
        publicKey = o.out.substr(0, o.out.find('\n'));
        tmp.write("tree/bin/run", "#!/bin/sh\n");
        // Long and repetitive, so it is stored with an LZMA copy beside the raw content. With the
        // short script this makes three objects, the number the push test counts.
        tmp.write("tree/lib/text.txt", std::string(20000, 'x'));
        o = run({"release", "tree", "--site", "site", "--base-url", "https://127.0.0.1:9/", "--component", "jre-x64",
                 "--version", "1", "--channel", "release", "--key", "release.key"});
        ASSERT_EQ(o.status, 0) << o.err;
    }
    // Release 2 of jre-x64 beside makeSite's 1, on the release channel: tree2, whose text file
    // holds 30000 'y's.
    Outcome releaseVersion2() {
        // The same bytes as in makeSite's tree, so both releases share this content and differ
        // only in the text file. The diff and gc counts depend on that.
        tmp.write("tree2/bin/run", "#!/bin/sh\n");
        tmp.write("tree2/lib/text.txt", std::string(30000, 'y'));
        // No --base-url is needed, because the site already has the one makeSite gave.
        return run(keyed({"release", "tree2", "--site", "site", "--component", "jre-x64", "--version", "2",
                          "--channel", "release"}));
    }
    // The arguments of a command that changes the signed channel, with its key.
    static std::vector<std::string> keyed(std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"--key", "release.key"});
        return arguments;
    }
    // Needs makeSite to have run, since publicKey is empty until then.
    std::vector<std::string> checkSite() const { return {"check", "--site", "site", "--trusted-keys", publicKey}; }
    std::string publicKey;  // of release.key

    Json::Value json(const Outcome& outcome) {
        Json::Value value;
        // A failed parse is recorded as a test failure together with the text, and the helper
        // still returns a value.
        EXPECT_TRUE(Json::Reader().parse(outcome.out, value)) << outcome.out;
        return value;
    }

    velmora::test_support::temp_dir tmp;
};

// The three spellings must all succeed, and each must mention every word in the list.
TEST_F(CommandLine, helpDocumentsEveryCommandAndOption) {
    for (const char* spelling : {"--help", "-h", "help"}) {
        const Outcome o = run({spelling});
        EXPECT_EQ(o.status, 0) << spelling;
        for (const char* word : {"release FOLDER", "promote", "rollout", "check", "list", "diff COMPONENT FROM TO",
                                 "gc", "push SITE REMOTE", "--site", "--base-url", "--manifest-path", "--jobs",
                                 "--json", "--component", "--version", "--released", "--no-lzma", "--channel",
                                 "--group", "--progress", "--withdraw", "--dry-run", "--objects", "--remote",
                                 "--rclone", "Exit status"})
            EXPECT_NE(o.out.find(word), std::string::npos) << spelling << " lacks " << word;
    }
}

TEST_F(CommandLine, badUsageExitsWithTwoAndTouchesNothing) {
    tmp.write("tree/a.txt", "a");
    // The numeric cases sit just outside the limits: 101 for a percentage, and 4294967296, which
    // is one more than 32 unsigned bits can hold.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "no command given"},
        {{"publish", "--site", "site"}, "unknown command \"publish\""},
        {{"release", "tree", "--site", "site", "--component", "c", "--version", "1", "--colour"},
         "unknown option --colour"},
        {{"release", "--site", "site", "--component", "c", "--version", "1"}, "release needs the folder"},
        {{"release", "tree", "--site", "site", "--component", "c"}, "release needs --version"},
        {{"release", "tree", "--component", "c", "--version", "1"}, "release needs --site"},
        {{"release", "tree", "more", "--site", "site", "--component", "c", "--version", "1"}, "not \"more\""},
        {{"promote", "--site", "site", "--component", "c", "--version", "1", "--progress", "101"},
         "--progress must be at most 100"},
        {{"promote", "--site", "site", "--component", "c", "--version", "1", "--group", "-1"},
         "--group needs a whole number"},
        {{"promote", "--site", "site", "--component", "c", "--version", "1", "--group", "4294967296"},
         "--group must be at most 4294967295"},
        {{"rollout", "--site", "site", "--channel", "beta", "--component", "c", "--version", "1"},
         "rollout needs --group, --progress or --withdraw"},
        {{"rollout", "--site", "site", "--channel", "beta", "--component", "c", "--version", "1", "--withdraw",
          "--progress", "5"},
         "--withdraw takes no --group or --progress"},
        {{"check", "--site", "site", "--no-lzma"}, "check takes no --no-lzma"},
        {{"check", "--site"}, "--site needs a value"},
    };
    for (const auto& [arguments, message] : cases) {
        const Outcome o = run(arguments);
        EXPECT_EQ(o.status, 2) << message;
        EXPECT_NE(o.err.find(message), std::string::npos) << o.err;
        // All cases share one folder, so a site created by one would also fail the cases after it.
        EXPECT_FALSE(tmp.exists("site")) << message;
    }
}

TEST_F(CommandLine, releaseCheckAndRolloutWithJson) {
    tmp.write("tree/bin/run", "#!/bin/sh\n");
    tmp.write("tree/lib/text.txt", std::string(20000, 'x'));
    const std::vector<std::string> release = {"release", "tree", "--site", "site", "--base-url",
                                              "https://127.0.0.1:9/", "--component", "jre-x64", "--version",
                                              "17", "--channel", "beta", "--progress", "10", "--json"};
    Outcome o = run(release);
    ASSERT_EQ(o.status, 0) << o.err;
    Json::Value result = json(o);
    EXPECT_TRUE(result["ok"].asBool());
    EXPECT_EQ(result["files"].asUInt64(), 2u);
    const std::string url = result["manifest"]["url"].asString();
    // rfind with position 0 can match only at the start, so it tests for a prefix.
    ASSERT_EQ(url.rfind("https://127.0.0.1:9/manifests/", 0), 0u) << url;
    // What follows the base URL is the manifest's path inside the site folder, so the file can be
    // read straight from disk.
    const std::string manifest = tmp.read("site/" + url.substr(std::string("https://127.0.0.1:9/").size()));
    // Hash and size are worked out again from the stored bytes, not taken from the tool's own
    // report.
    EXPECT_EQ(SHA1::from_string(manifest), result["manifest"]["sha1"].asString());
    EXPECT_EQ(manifest.size(), result["manifest"]["size"].asUInt64());
    EXPECT_FALSE(result["unchanged"].asBool());
    EXPECT_EQ(result["channel"].asString(), "beta");

    // Again, without the base URL: the site remembers it, and nothing changes.
    std::vector<std::string> again = release;
    // Removes elements 4 and 5, the --base-url option and its value; a change to the order of
    // `release` has to be matched here.
    again.erase(again.begin() + 4, again.begin() + 6);
    o = run(again);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(json(o)["unchanged"].asBool());
    EXPECT_EQ(json(o)["manifest"]["sha1"], result["manifest"]["sha1"]);

    o = run({"rollout", "--site", "site", "--channel", "beta", "--component", "jre-x64", "--version", "17",
             "--progress", "100"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("rolled out jre-x64 17 in channel beta"), std::string::npos) << o.out;

    o = run({"check", "--site", "site", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(json(o)["problems"].size(), 0u);
    // Still one release manifest after two release runs and a rollout: the repeat added none.
    EXPECT_EQ(json(o)["releaseManifests"].asUInt64(), 1u);
    EXPECT_EQ(json(o)["productManifests"].asUInt64(), 1u);

    // A damaged content: check fails with status 1 and names it.
    const std::string sha1 = SHA1::from_string(std::string(20000, 'x'));
    // The replacement has 7 bytes, the size the message below reports instead of 20000.
    tmp.write("site/objects/" + sha1, "damaged");
    o = run({"check", "--site", "site"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find("objects/" + sha1 + " (" + url + " \"lib/text.txt\"): 7 bytes"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("1 problem\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.err, "");  // no progress line off a terminal
}

TEST_F(CommandLine, failuresExitWithOneAndSayWhy) {
    // With --json a failure is reported twice: the reason on standard error, and an object whose
    // "ok" is false on standard output.
    Outcome o = run({"release", "missing", "--site", "site", "--base-url", "https://h/", "--component", "c",
                     "--version", "1", "--json"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("tesselon-publish: missing is not a folder"), std::string::npos) << o.err;
    EXPECT_FALSE(json(o)["ok"].asBool());

    // The client's own reason names the entry.
    tmp.write("tree/a.txt", "a");
    tmp.symlink("tree/here", ".");
    // Read as text, "here/.." stays inside the tree. But "here" leads to the tree itself, so
    // following the link ends in the tree's parent, and the release must be refused.
    tmp.symlink("tree/out", "here/..");
    o = run({"release", "tree", "--site", "site", "--base-url", "https://h/", "--component", "c", "--version", "1"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("Unsafe link in manifest: \"out\""), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("the client's release model refuses"), std::string::npos) << o.err;

    // The releases above failed, so the site has no base URL to fall back on and promote has to
    // ask for one.
    o = run({"promote", "--site", "site", "--component", "c", "--version", "1"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("give the base URL"), std::string::npos) << o.err;
}

TEST_F(CommandLine, versionAndTheHelpOfOneCommandGoToStandardOutput) {
    Outcome o = run({"--version"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.rfind("tesselon-publish ", 0), 0u) << o.out;
    EXPECT_EQ(o.err, "");
    for (const char* command : {"release", "promote", "rollout", "check", "list", "diff", "gc", "push"}) {
        // Both ways of asking for a command's help must print that command's usage first, with
        // nothing on standard error.
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"help", command}, std::vector<std::string>{command, "--help"}}) {
            o = run(arguments);
            EXPECT_EQ(o.status, 0) << command;
            EXPECT_EQ(o.out.rfind(std::string("Usage: tesselon-publish ") + command, 0), 0u) << o.out;
            EXPECT_NE(o.out.find("--site DIR"), std::string::npos) << command;
            EXPECT_EQ(o.err, "") << command;
        }
    }
    // An unknown name after help is a usage error, not a reason to print the general help.
    o = run({"help", "publish"});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("no help for \"publish\""), std::string::npos) << o.err;
    // After a command, --version is the release's version and needs one.
    o = run({"release", "tree", "--site", "site", "--component", "c", "--version"});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("--version needs a value"), std::string::npos) << o.err;
    EXPECT_FALSE(tmp.exists("site"));
}

// Pushes one site through the recording script, checks what each of the four steps uploads, then
// makes the second step fail and expects the push to end there.
TEST_F(CommandLine, pushUploadsContentsThenReleaseManifestsThenDigestsThenProductManifestsAndStopsAtAFailedStep) {
    makeSite();
    const std::string rclone = fakeRclone();
    // If this name ever reached a shell unquoted, the part after the semicolon would create a file
    // called pwned, which is looked for further down.
    const std::string remote = "remote:bucket/x; touch pwned";
    Outcome o = run({"push", "site", remote, "--rclone", rclone});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto calls = rcloneCalls();
    ASSERT_EQ(calls.size(), 4u) << tmp.read("rclone-calls.txt");
    // 31536000 seconds are 365 days, for files that are not rewritten under their name. A product
    // manifest keeps its path while its content changes, so it may be cached for 60 seconds only.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"objects/", "Cache-Control: public, max-age=31536000, immutable"},
        {"manifests/", "Cache-Control: public, max-age=31536000, immutable"},
        {"v1/products/", "Cache-Control: public, max-age=60"},
        {"v1/products/", "Cache-Control: public, max-age=60"}};
    const std::string product = "v1/products/launcher/0000000000000000000000000000000000000000/linux.json";
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& call = calls[i];
        EXPECT_EQ(call[0], "copy");
        // The remote is one argument after "--", as typed.
        ASSERT_GE(call.size(), 3u);
        EXPECT_EQ(call[call.size() - 3], "--");
        EXPECT_EQ(call[call.size() - 2], "site");
        EXPECT_EQ(call.back(), remote);
        auto header = std::find(call.begin(), call.end(), "--header-upload");
        ASSERT_NE(header, call.end());
        EXPECT_EQ(*(header + 1), steps[i].second);
        // The script numbers calls from 1, so step i left its file list in list-(i+1).txt.
        std::istringstream list(tmp.read("list-" + std::to_string(i + 1) + ".txt"));
        std::set<std::string> names;
        for (std::string line; std::getline(list, line);) {
            // Each step may name only files of its own folder; a product manifest listed too early
            // would be published before the contents it refers to.
            EXPECT_EQ(line.rfind(steps[i].first, 0), 0u) << "step " << i << ": " << line;
            names.insert(line);
        }
        EXPECT_FALSE(names.empty()) << "step " << i;
        if (i == 0) {
            EXPECT_EQ(names.size(), 3u);  // two contents, one LZMA copy
        }
        if (i == 2) {
            // The content digests before the signature document that pins them.
            EXPECT_EQ(names, std::set<std::string>{product + ".sha256"});
        }
        if (i == 3) {
            // The manifest and its signature come last, when everything they depend on is already
            // on the remote.
            EXPECT_EQ(names, (std::set<std::string>{product, product + ".sig"}));
        }
    }
    EXPECT_FALSE(tmp.exists("pwned"));

    // The second step fails: nothing after it is uploaded.
    ::unlink(tmp.str("rclone-calls.txt").c_str());
    // The log was deleted first, so this push is numbered 1 to 4 again. Without the same deletion
    // before the next push, its calls would start at 5 and the failure set for call 2 would never
    // happen.
    o = run({"push", "site", remote, "--rclone", rclone, "--json"});
    EXPECT_EQ(o.status, 0);
    ::unlink(tmp.str("rclone-calls.txt").c_str());
    ::setenv("FAIL_CALL", "2", 1);
    // FAIL_CALL reaches the script by inheritance through the shell and the tool. It is unset
    // right after this run so that later ones do not fail.
    o = run({"push", "--site", "site", remote, "--rclone", rclone});
    ::unsetenv("FAIL_CALL");
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("push release manifests: rclone failed (exit status 3); nothing later was uploaded"),
              std::string::npos)
        << o.err;
    // One call for the step that worked and one for the step that failed.
    EXPECT_EQ(rcloneCalls().size(), 2u);

    o = run({"push", "site", "--config=/etc/passwd", "--rclone", rclone});
    EXPECT_EQ(o.status, 2) << o.err;  // read as an option of ours, and refused
    // After "--" the name is no longer read as an option, so it gets as far as the check of the
    // remote itself: status 1 instead of 2.
    o = run({"push", "--rclone", rclone, "site", "--", "-x:"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("is not an rclone remote"), std::string::npos) << o.err;
}

TEST_F(CommandLine, twoWritersOnOneSiteOneIsRefusedWithThePidOfTheOther) {
    makeSite();
    const std::string rclone = fakeRclone();
    // A push holds the site's lock while its rclone waits.
    const std::string hold = tmp.str("hold");
    // The subshell runs in the background, so system() returns at once and the push's status is
    // left in push.rc. HOLD is set for this command alone; the runs in the foreground are not
    // held.
    const std::string background = "cd '" + tmp.str() + "' && (HOLD='" + hold + "' " +
                                   commandLine({"push", "site", "remote:", "--rclone", rclone}) +
                                   " >push.out 2>&1; echo $? >push.rc) </dev/null &";
    ASSERT_EQ(std::system(background.c_str()), 0);
    // Waits at most 400 times 25 ms, or 10 seconds, for the script to report that it is running;
    // by then the push has taken the lock.
    for (int i = 0; i < 400 && !tmp.exists("hold.running"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(tmp.exists("hold.running"));
    // The lock file holds the pid of its owner. The trailing newline is cut off below so that the
    // pid can be found inside a message.
    std::string holder = tmp.read("site/site.lock");
    while (!holder.empty() && holder.back() == '\n') holder.pop_back();

    tmp.write("tree2/a.txt", "new");
    Outcome o = run({"release", "tree2", "--site", "site", "--component", "jre-x64", "--version", "2"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("is being written by another tesselon-publish (pid " + holder + ")"), std::string::npos)
        << o.err;
    // No key is given although the channel is signed, and the error still has to name the holder
    // of the lock.
    o = run({"rollout", "--site", "site", "--channel", "release", "--component", "jre-x64", "--version", "1",
             "--progress", "50"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("pid " + holder), std::string::npos) << o.err;
    // Readers need no lock.
    EXPECT_EQ(run(checkSite()).status, 0);
    EXPECT_EQ(run({"list", "--site", "site"}).status, 0);

    // Lets the waiting script go on, so the push finishes and gives up the lock.
    tmp.write("hold.go", "");
    for (int i = 0; i < 400 && !tmp.exists("push.rc"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(tmp.read("push.rc"), "0\n") << tmp.read("push.out");
    // The very command refused above now succeeds, so the refusal left nothing behind that blocks
    // it.
    o = run({"release", "tree2", "--site", "site", "--component", "jre-x64", "--version", "2"});
    EXPECT_EQ(o.status, 0) << o.err;
}

// Follows release 1 from being listed, through its withdrawal, to its removal by gc, with release
// 2 beside it throughout.
TEST_F(CommandLine, listDiffAndGcOnTheCommandLine) {
    makeSite();
    ASSERT_EQ(releaseVersion2().status, 0);
    Outcome o = run({"list", "--site", "site", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    Json::Value listing = json(o);
    ASSERT_EQ(listing["releases"].size(), 2u);
    // Version 2 was released last and has to stand first in the component's list.
    EXPECT_EQ(listing["channels"][0]["components"]["jre-x64"][0]["version"].asString(), "2");
    o = run({"list", "--site", "site", "--objects"});
    EXPECT_NE(o.out.find("offered in release (100%)"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("objects/" + SHA1::from_string(std::string(30000, 'y'))), std::string::npos) << o.out;

    o = run({"diff", "jre-x64", "1", "2", "--site", "site", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(json(o)["changed"][0].asString(), "lib/text.txt");
    // The two trees share bin/run, so moving from 1 to 2 needs only the new text file.
    EXPECT_EQ(json(o)["downloads"].asUInt64(), 1u);
    o = run({"diff", "jre-x64", "1", "--site", "site"});
    EXPECT_EQ(o.status, 2);

    // From here on no channel offers release 1. Its files are still in the site, which check
    // reports as a warning while its status stays 0.
    EXPECT_EQ(run(keyed({"rollout", "--site", "site", "--channel", "release", "--component", "jre-x64", "--version",
                         "1", "--withdraw"}))
                  .status,
              0);
    o = run(checkSite());
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_NE(o.out.find("warning: objects/" + SHA1::from_string(std::string(20000, 'x'))), std::string::npos) << o.out;
    o = run({"gc", "--site", "site", "--dry-run", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    // The content of bin/run is not among them, because release 2 still uses it.
    EXPECT_EQ(json(o)["files"].size(), 3u);  // the release manifest, the raw content and its copy
    EXPECT_EQ(json(o)["releases"][0].asString(), "jre-x64 1");
    o = run({"gc", "--site", "site"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("removed 3 files"), std::string::npos) << o.out;
    EXPECT_FALSE(tmp.exists("site/objects/" + SHA1::from_string(std::string(20000, 'x'))));
    o = run(checkSite());
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.out.find("warning"), std::string::npos) << o.out;
}

TEST_F(CommandLine, pushAndGcOnARealRcloneRemoteKeepItTheSiteItself) {
    const std::string rclone = RCLONE_PROGRAM;
    // A missing rclone fails the test instead of skipping it.
    ASSERT_FALSE(rclone.empty()) << "rclone is not installed (scripts/setup.sh installs it)";
    // An empty configuration of its own keeps the rclone settings of whoever runs the test out of
    // it.
    tmp.write("rclone.conf", "");
    ::setenv("RCLONE_CONFIG", tmp.str("rclone.conf").c_str(), 1);
    makeSite();
    ASSERT_EQ(releaseVersion2().status, 0);
    // A leftover partial file among the objects; the push must not upload it.
    tmp.write("site/objects/leftover.savefile0", "half");
    // A plain folder path, which rclone treats as a local remote, so the result can be read
    // directly.
    const std::string remote = tmp.str("remote");
    Outcome o = run({"push", "site", remote, "--rclone", rclone});
    ASSERT_EQ(o.status, 0) << o.err;

    // The files of the site's own folders, in the site and on the remote.
    auto files = [&](const std::string& root) {
        std::set<std::string> names;
        const std::string listing = tmp.str("listing.txt");
        // Each name is listed as "./...", and the loop below cuts off those two characters. The
        // listing file lies outside both folders, so it does not list itself.
        std::system(("cd '" + tmp.str(root) + "' && find . -type f | sort >'" + listing + "'").c_str());
        std::istringstream in(tmp.read("listing.txt"));
        for (std::string line; std::getline(in, line);) names.insert(line.substr(2));
        return names;
    };
    std::set<std::string> expected = files("site");
    // These files belong to the local site only and must be absent from the remote.
    expected.erase("site.json");
    expected.erase("site.lock");
    expected.erase("objects/leftover.savefile0");
    EXPECT_EQ(files("remote"), expected);
    const std::string product = "v1/products/launcher/0000000000000000000000000000000000000000/linux.json";
    EXPECT_EQ(tmp.read("remote/" + product), tmp.read("site/" + product));

    // Withdrawn, collected here and then there: the remote holds what the site holds.
    ASSERT_EQ(run(keyed({"rollout", "--site", "site", "--channel", "release", "--component", "jre-x64", "--version",
                         "1", "--withdraw"}))
                  .status,
              0);
    // The local site has not been collected yet, but the three files of the withdrawn release are
    // already listed for the remote.
    o = run({"gc", "--site", "site", "--remote", remote, "--rclone", rclone, "--dry-run", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(json(o)["files"].size(), 3u) << o.out;
    std::uint64_t bytes = 0;
    const Json::Value listed = json(o);
    for (const Json::Value& file : listed["files"]) {
        const std::string name = file["name"].asString();
        // Each size is compared with the file on the remote, and the sum with the reported total.
        EXPECT_EQ(file["size"].asUInt64(), tmp.read("remote/" + name).size()) << name;
        bytes += file["size"].asUInt64();
    }
    // The raw text file alone has 20000 bytes, and the other two files add to that.
    EXPECT_GT(bytes, 20000u);
    EXPECT_EQ(listed["bytes"].asUInt64(), bytes);
    EXPECT_EQ(files("remote"), expected);  // nothing removed by a dry run
    // Collecting the site leaves the remote as it is; the run with --remote below does that part.
    ASSERT_EQ(run({"gc", "--site", "site"}).status, 0);
    o = run({"gc", "--site", "site", "--remote", remote, "--rclone", rclone});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("removed 3 files on"), std::string::npos) << o.out;
    // The leftover is not erased from the set this time: the remote never had it, so by now the
    // site must be without it too.
    expected = files("site");
    expected.erase("site.json");
    expected.erase("site.lock");
    EXPECT_EQ(files("remote"), expected);
    EXPECT_EQ(tmp.read("remote/" + product), tmp.read("site/" + product));
    ::unsetenv("RCLONE_CONFIG");
}

TEST_F(CommandLine, aSignedChannelChangesOnlyWithAKeyAndResignRenewsItsSignature) {
    makeSite();
    struct stat info {};
    ASSERT_EQ(::stat(tmp.str("release.key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string secret = tmp.read("release.key");
    Outcome o = run({"keygen", "release.key"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("exists already"), std::string::npos) << o.err;
    // The refused keygen must leave the old secret in place, since the channel is already signed
    // with it.
    EXPECT_EQ(tmp.read("release.key"), secret);

    const std::string product = "site/v1/products/launcher/0000000000000000000000000000000000000000/linux.json";
    // Kept to show that the refused rollout below changes no byte of the manifest.
    const std::string manifest = tmp.read(product);
    o = run({"rollout", "--site", "site", "--channel", "release", "--component", "jre-x64", "--version", "1",
             "--progress", "50"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("channel \"release\" is signed: give --key FILE"), std::string::npos) << o.err;
    EXPECT_EQ(tmp.read(product), manifest);

    o = run(keyed({"rollout", "--site", "site", "--channel", "release", "--component", "jre-x64", "--version", "1",
                   "--progress", "50", "--json"}));
    ASSERT_EQ(o.status, 0) << o.err;
    const std::uint64_t sequence = json(o)["signed"]["sequence"].asUInt64();
    // substr(5) drops "site/", because the tool reports paths relative to the site.
    EXPECT_EQ(json(o)["signed"]["signature"].asString(), product.substr(5) + ".sig");
    EXPECT_EQ(run(checkSite()).status, 0);
    Outcome other = run({"keygen", "other.key"});
    // Each public key is 64 characters, so substr leaves out the newline; the list is separated by
    // a comma and may have a space after it.
    o = run({"check", "--site", "site", "--trusted-keys", other.out.substr(0, 64) + ", " + publicKey});
    EXPECT_EQ(o.status, 0) << o.out;  // a rotation: either key is trusted
    o = run({"check", "--site", "site", "--trusted-keys", other.out.substr(0, 64)});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find("is not signed by a trusted key"), std::string::npos) << o.out;

    const std::string rolledOut = tmp.read(product);
    o = run({"resign", "--site", "site", "--key", "release.key", "--valid-days", "2"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.rfind("signed   channel release: sequence ", 0), 0u) << o.out;
    o = run({"resign", "--site", "site", "--key", "release.key", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    // Signing again must raise the sequence number even though the manifest stays the same.
    EXPECT_GT(json(o)["channels"][0]["sequence"].asUInt64(), sequence);
    EXPECT_EQ(tmp.read(product), rolledOut);  // resign changes no manifest
    EXPECT_EQ(run(checkSite()).status, 0);

    // Usage errors touch nothing.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"promote", "--site", "site", "--component", "jre-x64", "--version", "1",
                                   "--valid-days", "3"},
          std::vector<std::string>{"release", "tree", "--site", "site", "--component", "c", "--version", "1", "--key",
                                   "release.key"},
          std::vector<std::string>{"resign", "--site", "site"},
          std::vector<std::string>{"resign", "--site", "site", "--key", "release.key", "--valid-days", "0"},
          std::vector<std::string>{"keygen", "k2", "--site", "site"}, std::vector<std::string>{"keygen"},
          std::vector<std::string>{"check", "--site", "site", "--trusted-keys", "abc"}}) {
        o = run(arguments);
        // The site and release.key exist here, so status 2 comes from the arguments themselves.
        EXPECT_EQ(o.status, 2) << arguments[0] << ": " << o.err;
    }
    EXPECT_FALSE(tmp.exists("k2"));
    // A well-formed command whose key file does not exist is a failure, not a usage error.
    o = run({"resign", "--site", "site", "--key", "missing.key"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("missing.key"), std::string::npos) << o.err;
}

TEST_F(CommandLine, nothingFromASiteReachesTheTerminalRaw) {
    makeSite();
    // The doubled backslashes put JSON escapes into the file, and the parser turns them into real
    // characters: ESC, the control character U+009B, and a zero byte.
    const std::string evil = "\\u001b[2J\\u009b31m\\u0000";
    // The folder of the beta channel is named by the SHA-1 of this string. The manifest is written
    // directly, so the tool first meets the text when it reads the site.
    tmp.write("site/v1/products/launcher/" + SHA1::from_string("launcher_linux_beta") + "/linux.json",
              R"({"jre-x64)" + evil + R"(": [{"availability": {"group": 0, "progress": 100},
                  "manifest": {"sha1": "x", "size": 5, "url": "https://127.0.0.1:9/)" + evil + R"("},
                  "version": {"name": ")" + evil + R"(", "released": "x"}}]})");
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"check", "--site", "site"}, std::vector<std::string>{"check", "--site", "site", "--json"},
          std::vector<std::string>{"gc", "--site", "site", "--dry-run"}}) {
        const Outcome o = run(arguments);
        for (const std::string& text : {o.out, o.err}) {
            for (std::size_t i = 0; i < text.size(); ++i) {
                const auto c = static_cast<unsigned char>(text[i]);
                // Newline is the only byte below 0x20 allowed in the output.
                EXPECT_TRUE(c >= 0x20 || c == '\n') << arguments[0] << ": byte " << int(c) << " in " << text;
                // U+0080 to U+009F are also control characters. In UTF-8 they are C2 followed by
                // 80 to 9F, so a C2 before a byte below A0 gives one away.
                EXPECT_FALSE(c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0)
                    << text;
            }
        }
        // Only the plain check command has three arguments, and its readable report is the one
        // searched for the escaped text.
        if (arguments.size() == 3) {
            // Escaping works byte by byte: ESC shows as \x1B, U+009B as its two bytes \xC2\x9B,
            // and the zero byte as \x00 without cutting the text short.
            EXPECT_NE(o.out.find("\\x1B[2J\\xC2\\x9B31m\\x00"), std::string::npos) << o.out;
        }
    }
}

}  // namespace
