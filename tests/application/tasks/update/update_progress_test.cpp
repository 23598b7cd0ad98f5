// What the updater shows while a component update runs against a server that sends slowly:
// the console window's lines, fed by the task's callbacks.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "application/ConsoleProgressWindow.h"
#include "application/tasks/UpdateTasks.h"
#include "recording_window.h"
#include "update_fixture.h"

namespace {

using namespace std::chrono_literals;
using update_test::PublishedRelease;
using update_test::UpdateFixture;
using velmora::test_support::received_request;
using velmora::test_support::reply;

// Bytes that do not compress, so that they are served raw, as large as they are.
std::string incompressible(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class UpdateProgress : public UpdateFixture {
protected:
    // A release of one large file and two small ones; every content is sent in pieces of
    // 16 KiB, one every 40 ms (the large one takes about a second).
    PublishedRelease publishThrottled() {
        file("r1", "lib/modules", incompressible(384 << 10, 1));
        file("r1", "bin/java", incompressible(4 << 10, 2), true);
        file("r1", "release", "JAVA_VERSION=\"17.0.1\"\n");
        const PublishedRelease published = publish("r1");
        server->set_folder_fault([manifest = urlPath(published.manifestUrl)](const received_request& r, reply& answer) {
            if (r.path == manifest) return;
            answer.piece_size = 16 << 10;
            answer.piece_delay = 40ms;
        });
        return published;
    }

    bool runTask(Window& window, const PublishedRelease& published) {
        UpdateEntry entry = entryFor(published, "17.0.1");
        entry.versionFile = tmp.path() / "target" / ".version";
        ::testing::internal::CaptureStdout();
        const bool ok = UpdateFerryComponent(fs, *queue, {entry}, "Java runtime", tmp.path() / "target",
                                             tmp.path() / "staging", window);
        stdoutText = ::testing::internal::GetCapturedStdout();
        return ok;
    }
};

TEST_F(UpdateProgress, LinesFromAThrottledServerTellBytesSpeedAndTimeLeftAndEndAtAFullBar) {
    const PublishedRelease published = publishThrottled();
    std::ostringstream out;
    {
        ConsoleProgressWindow window(out, std::nullopt, 100ms);
        ASSERT_TRUE(runTask(window, published)) << out.str();
        window.hide();
    }
    const std::vector<std::string> lines = linesOf(out.str());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "tesselon-updater: Updating Java runtime: 0%") << "the first line carries the title";
    EXPECT_EQ(lines.back(), "tesselon-updater: Updating Java runtime: 100% 5 of 5 changes applied") << out.str();

    const std::regex progress(R"(tesselon-updater: Updating Java runtime: (\d+)%(.*))");
    const std::regex transfer(R"( [0-9.]+/[0-9.]+ KiB [0-9.]+ [KM]iB/s \d+ s left)");
    int last = -1;
    int withSpeed = 0;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.rfind("tesselon-updater: Updating Java runtime: ", 0), 0u) << line;
        std::smatch m;
        if (!std::regex_match(line, m, progress)) continue;
        const int percent = std::stoi(m[1]);
        EXPECT_GE(percent, last) << "the bar never moves back: " << line;
        last = percent;
        withSpeed += std::regex_match(m[2].str(), transfer);
    }
    EXPECT_GE(withSpeed, 2) << "bytes, speed and time left while the content arrives:\n" << out.str();
    EXPECT_EQ(stdoutText, "OK\n");
}

TEST_F(UpdateProgress, TheWindowHearsTheAmountBeforeEachPercentOfTheUpdate) {
    const PublishedRelease published = publishThrottled();
    update_test::RecordingWindow window;
    ASSERT_TRUE(runTask(window, published));
    const std::vector<std::string> calls = window.calls();
    // Every amount is followed by its percentage (the bar's "bar" switch between them).
    const std::string contentBytes = std::to_string((384 << 10) + (4 << 10) + 22);
    std::size_t amounts = 0;
    std::string lastDownload;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].rfind("amount(", 0) != 0) continue;
        ++amounts;
        ASSERT_LT(i + 2, calls.size());
        EXPECT_EQ(calls[i + 1], "bar") << i;
        EXPECT_EQ(calls[i + 2].rfind("progress(", 0), 0u) << calls[i + 2];
        if (calls[i].rfind("amount(downloads ", 0) == 0) {
            lastDownload = calls[i];
            // Transfers that have not said their size yet count with the size the manifest gives.
            EXPECT_EQ(calls[i].substr(calls[i].find('/') + 1), contentBytes + ")") << calls[i];
        }
    }
    EXPECT_GT(amounts, 5u);
    EXPECT_EQ(lastDownload, "amount(downloads " + contentBytes + "/" + contentBytes + ")");
    EXPECT_TRUE(window.saw("amount(applying 5/5)"));
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
              (std::vector<std::string>{"bar", "progress(100)"}))
        << "the task ends on a full bar";
}

} // namespace
