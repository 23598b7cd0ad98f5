// The installed bootstrap, built with error-report settings, reporting a failed start to a
// loopback HTTPS server that stands in for the service.
//
// The reporting copy of the executable (tesselon-launcher-reporting) is the bootstrap's
// own main with build settings whose error-report host is "127.0.0.1:00000"; the test
// writes the server's port over those five digits in a copy it installs in the sandbox,
// and puts the server's CA where the copy's CA setting points. Every other transfer goes
// to a proxy on 127.0.0.1 that refuses it, so the manifest cannot be fetched (an error
// event) and, with no launcher core installed, the start fails right after.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <json/reader.h>

#include "buildsettings/BuildSettings.h"
#include "filesystem/path.h"
#include "sentry_test_support.h"
#include "test_support/installed_bootstrap.h"
#include "test_support/loopback_server.h"
#include "test_support/temp_dir.h"

using namespace std::chrono_literals;
using velmora::test_support::loopback_server;
using velmora::test_support::process_result;
using velmora::test_support::read_file;
using velmora::test_support::received_request;
using velmora::test_support::reply;
using velmora::test_support::temp_dir;

namespace {

// `text` inside a JSON string as a writer may put it ("/" written as "\/" included).
std::vector<std::string> formsOf(const std::string& folder) {
    std::string escaped;
    for (char c : folder) escaped += c == '/' ? std::string("\\/") : c == '\\' ? std::string("\\\\") : std::string(1, c);
    return {folder, escaped, velmora::filesystem::path::fromUnixyPath(folder).toAbstractPath()};
}

TEST(ReportingSandboxTest, AFailedStartIsReportedWithoutTheHomeFolder) {
    temp_dir tmp;
    ASSERT_EQ(::chmod(tmp.str().c_str(), 0755), 0);
    loopback_server server(loopback_server::https);
    ASSERT_NE(server.port(), 0);
    // Answered late, so the process has long reached its end when the answer comes. Each
    // answer ends its connection: the server closes it anyway, and an upload sent on a
    // connection as it closes is lost.
    server.on("/api/42/store/", reply{.status = 200, .headers = {{"Connection", "close"}},
                                      .body = R"({"id":"fc6d8c0c43fc4630ad850ee518f1b9d0"})", .delay = 300ms});
    ASSERT_EQ(std::system(("cp '" + server.ca_file() + "' '" VELMORA_REPORTING_CA "'").c_str()), 0);

    // The bundle lies outside the home folder, as an installation under /opt would.
    const std::string bundle = tmp.str("opt/tesselon"), home = tmp.str("home/player");
    tmp.mkdirs("home/player");
    ASSERT_TRUE(velmora::test_support::install_bootstrap(bundle, tmp.str("install.log")))
        << read_file(tmp.str("install.log"));

    std::string image = read_file(VELMORA_REPORTING_LAUNCHER);
    const std::string placeholder = "127.0.0.1:00000";
    const std::size_t at = image.find(placeholder + '\0');
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(image.find(placeholder, at + 1), std::string::npos) << "one placeholder only";
    std::string host = "127.0.0.1:" + std::to_string(server.port());
    host.resize(placeholder.size(), '\0');
    image.replace(at, placeholder.size(), host);
    const std::string exe = bundle + "/bin/tesselon-launcher";
    ASSERT_EQ(::unlink(exe.c_str()), 0);
    std::ofstream(exe, std::ios::binary) << image;
    ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);

    std::vector<std::string> environment = velmora::test_support::sandbox_environment(home);
    environment.push_back("no_proxy=127.0.0.1");
    const process_result r = velmora::test_support::run_process(exe, {}, environment, tmp.str());
    const auto ended = r.ended;
    ASSERT_TRUE(r.exited) << r.status;
    EXPECT_EQ(r.status, 1) << r.out << r.err;

    const std::vector<received_request> seen = server.requests();
    ASSERT_FALSE(seen.empty()) << read_file(home + "/.local/share/tesselon/launcher_log.txt");
    std::vector<std::string> bodies;
    bool reported = false;
    for (const received_request& request : seen) {
        EXPECT_EQ(request.path, "/api/42/store/");
        EXPECT_NE(request.finished, std::chrono::steady_clock::time_point{}) << "answered before the exit";
        EXPECT_LE(request.finished, ended);
        bodies.push_back(request.body);
        for (const std::string& form : formsOf(home))
            EXPECT_EQ(request.body.find(form), std::string::npos) << form << " in " << request.body;

        Json::Value event;
        std::istringstream in(request.body);
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &event, nullptr)) << request.body;
        if (event["message"].asString().find("Could not get manifest from ferry backend.") == std::string::npos)
            continue;
        reported = true;
        EXPECT_EQ(event["release"].asString(), std::string("launcher-bootstrap@") + velmora::buildSettings().buildNumber);
        EXPECT_EQ(event["tags"][0][0].asString(), "platform");
        std::string crumbs;
        for (const Json::Value& crumb : event["breadcrumbs"]["values"]) crumbs += crumb["message"].asString() + "\n";
        for (const char* line : {"] Running launcher bootstrap (version ", "] Native Launcher Version: ",
                                 "] Operating System: ", "] Game data directory: "})
            EXPECT_NE(crumbs.find(line), std::string::npos) << line << " not in\n" << crumbs;
    }
    EXPECT_TRUE(reported) << "no event for the manifest that could not be fetched";
    EXPECT_EQ(sentry_test::schemaViolations(bodies), "");
}

}  // namespace
