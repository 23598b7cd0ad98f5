// The command line as an operator runs it: statuses, messages, --json, --help.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <json/json.h>

#include "test_support/temp_dir.h"
#include "utils/SHA1.h"

namespace {

// Runs the publishing tool as a separate process through the shell and judges it by its exit
// status, its two output streams and the files below site. Status 0 means done, 1 that the work
// failed or a check found problems, and 2 bad usage. Each run starts in the test's temporary
// folder, so paths are relative to it, and overwrites the captured output of the run before.
// Within one test the runs build on each other: a release creates the site that the later commands
// change and inspect.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

class CommandLine : public ::testing::Test {
protected:
    // Runs the tool with `arguments` (each quoted for the shell) from the temporary folder.
    Outcome run(const std::vector<std::string>& arguments) {
        // TESSELON_PUBLISH has to be a string literal from the build, as it is joined to its
        // neighbours at compile time.
        std::string command = "cd '" + tmp.str() + "' && '" TESSELON_PUBLISH "'";
        // The single quotes keep blanks and shell characters literal; an argument must not hold a
        // single quote itself.
        for (const std::string& a : arguments) command += " '" + a + "'";
        // Empty input keeps the tool from waiting for an answer, and output into files means it is
        // not writing to a terminal.
        command += " >out.txt 2>err.txt </dev/null";
        const int raw = std::system(command.c_str());
        Outcome outcome;
        // A run that did not end by exiting gives -1, which matches none of the expected statuses.
        outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        outcome.out = tmp.read("out.txt");
        outcome.err = tmp.read("err.txt");
        return outcome;
    }

    Json::Value json(const Outcome& outcome) {
        Json::Value value;
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a failed parse the test goes on with whatever value is left.
        EXPECT_TRUE(Json::Reader().parse(outcome.out, value)) << outcome.out;
        return value;
    }

    velmora::test_support::temp_dir tmp;
};

TEST_F(CommandLine, helpDocumentsEveryCommandAndOption) {
    for (const char* spelling : {"--help", "-h", "help"}) {
        const Outcome o = run({spelling});
        EXPECT_EQ(o.status, 0) << spelling;
        for (const char* word : {"release FOLDER", "promote", "rollout", "check", "--site", "--base-url",
                                 "--manifest-path", "--jobs", "--json", "--component", "--version", "--released",
                                 "--no-lzma", "--channel", "--group", "--progress", "--withdraw", "Exit status"})
            EXPECT_NE(o.out.find(word), std::string::npos) << spelling << " lacks " << word;
    }
}

TEST_F(CommandLine, badUsageExitsWithTwoAndTouchesNothing) {
    tmp.write("tree/a.txt", "a");
    // A row breaks one rule and is otherwise in order, so its message has a single cause. The
    // group 4294967296 is 2^32, one above the largest 32-bit value, and -1 is read as the value of
    // --group, not as an option.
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
        // The arguments are judged before any work, so not even the site folder may appear.
        EXPECT_FALSE(tmp.exists("site")) << message;
    }
}

TEST_F(CommandLine, releaseCheckAndRolloutWithJson) {
    tmp.write("tree/bin/run", "#!/bin/sh\n");
    // Its 20000 bytes are used again below to work out the name under which the content is stored.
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
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    ASSERT_EQ(url.rfind("https://127.0.0.1:9/manifests/", 0), 0u) << url;
    // Cutting the base URL off leaves the path of the manifest below the site folder.
    const std::string manifest = tmp.read("site/" + url.substr(std::string("https://127.0.0.1:9/").size()));
    // The reported hash and size are compared with the bytes on disk, not just with each other.
    EXPECT_EQ(SHA1::from_string(manifest), result["manifest"]["sha1"].asString());
    EXPECT_EQ(manifest.size(), result["manifest"]["size"].asUInt64());
    EXPECT_FALSE(result["unchanged"].asBool());
    EXPECT_EQ(result["channel"].asString(), "beta");

    // Again, without the base URL: the site remembers it, and nothing changes.
    std::vector<std::string> again = release;
    // Elements 4 and 5 are --base-url and its value; the erase would remove the wrong pair if the
    // list above were reordered.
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
    // Still one release manifest: the repeated release and the rollout added none.
    EXPECT_EQ(json(o)["releaseManifests"].asUInt64(), 1u);
    EXPECT_EQ(json(o)["productManifests"].asUInt64(), 1u);

    // A damaged content: check fails with status 1 and names it.
    const std::string sha1 = SHA1::from_string(std::string(20000, 'x'));
    // Content is stored under its own SHA-1, so the test can compute the name. The replacement has
    // 7 bytes where 20000 are expected, hence the "7 bytes" in the message.
    tmp.write("site/objects/" + sha1, "damaged");
    o = run({"check", "--site", "site"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find("objects/" + sha1 + " (" + url + " \"lib/text.txt\"): 7 bytes"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("1 problem\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.err, "");  // no progress line off a terminal
}

TEST_F(CommandLine, failuresExitWithOneAndSayWhy) {
    // With --json a failure still puts an object with ok set to false on standard output, while
    // the reason goes to standard error.
    Outcome o = run({"release", "missing", "--site", "site", "--base-url", "https://h/", "--component", "c",
                     "--version", "1", "--json"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("tesselon-publish: missing is not a folder"), std::string::npos) << o.err;
    EXPECT_FALSE(json(o)["ok"].asBool());

    // The client's own reason names the entry.
    tmp.write("tree/a.txt", "a");
    tmp.symlink("tree/here", ".");
    // Read as text, here/.. stays within the folder. But here leads to the folder itself, so
    // following it and then going up ends outside, and the release is refused.
    tmp.symlink("tree/out", "here/..");
    o = run({"release", "tree", "--site", "site", "--base-url", "https://h/", "--component", "c", "--version", "1"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("Unsafe link in manifest: \"out\""), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("the client's release model refuses"), std::string::npos) << o.err;

    // The failed releases above named a base URL, yet the site has not kept one, so promote still
    // asks for it.
    o = run({"promote", "--site", "site", "--component", "c", "--version", "1"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("give the base URL"), std::string::npos) << o.err;
}

}  // namespace
