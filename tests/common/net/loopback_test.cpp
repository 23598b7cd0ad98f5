// The loopback test server itself, where the network tests rely on how it behaves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "test_support/loopback_server.h"

namespace {

using namespace std::chrono_literals;
using velmora::test_support::loopback_server;
using velmora::test_support::range_mode;
using velmora::test_support::range_reply;
using velmora::test_support::received_request;
using velmora::test_support::reply;

// Connects, waits `pause`, sends a GET of `path` and reads until the server closes.
std::string getAfter(int port, const std::string& path, std::chrono::milliseconds pause) {
    // The zeroed address leaves only the family, port and loopback address to fill in. Port and
    // address go in network byte order, hence htons and htonl.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::this_thread::sleep_for(pause);
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        // MSG_NOSIGNAL matters if the server closes the connection during the pause: send then
        // fails with an error instead of ending the test process with SIGPIPE, and the caller sees
        // an empty answer.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            // The request asks for no particular connection handling, so the loop relies on the
            // server closing after its reply: recv then returns 0. An error (-1) ends it too, with
            // whatever arrived so far.
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

// A client held up between connecting and sending (a loaded machine) is still answered.
TEST(LoopbackServer, ARequestThatComesLateOnItsConnectionIsAnswered) {
    loopback_server server;
    server.on("/a", reply{.body = "answered"});
    for (auto pause : {0ms, 30ms, 300ms}) {
        const std::string answer = getAfter(server.port(), "/a", pause);
        EXPECT_NE(answer.find("answered"), std::string::npos) << "after " << pause.count() << " ms: " << answer;
    }
    // Each pause opened a connection of its own, so three pauses make three requests; a request
    // taken twice or lost would change the count.
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST(LoopbackServer, RangeReplies) {
    const std::string content = "0123456789";
    // The content has ten bytes, at positions 0 to 9. "bytes=4-" therefore gives 4-9/10 and six
    // bytes, while "bytes=10-" starts just past the end and gives 416. The misplace mode answers
    // from one byte too early: 3-9 for a request from 4.
    struct Case {
        const char* range;
        range_mode mode;
        int status;
        const char* contentRange;
        const char* body;
    } cases[] = {
        {"", range_mode::honour, 200, "", "0123456789"},
        {"bytes=4-", range_mode::honour, 206, "bytes 4-9/10", "456789"},
        {"bytes=2-5", range_mode::honour, 206, "bytes 2-5/10", "2345"},
        {"bytes=10-", range_mode::honour, 416, "bytes */10", ""},
        {"bytes=4-", range_mode::ignore, 200, "", "0123456789"},
        {"bytes=4-", range_mode::misplace, 206, "bytes 3-9/10", "3456789"},
        {"items=4-", range_mode::honour, 200, "", "0123456789"},
    };
    for (const Case& c : cases) {
        received_request request;
        // An empty range in the table stands for a request without the header, not for one with an
        // empty value.
        if (*c.range) request.headers.emplace_back("range", c.range);
        const reply answer = range_reply(request, content, c.mode);
        EXPECT_EQ(answer.status, c.status) << c.range;
        // It stays empty when the reply has no such header, so the 200 cases also check that no
        // range is claimed for a whole body.
        std::string contentRange;
        for (const auto& [name, value] : answer.headers)
            if (name == "Content-Range") contentRange = value;
        EXPECT_EQ(contentRange, c.contentRange) << c.range;
        EXPECT_EQ(answer.body, c.body) << c.range;
    }
}

} // namespace
