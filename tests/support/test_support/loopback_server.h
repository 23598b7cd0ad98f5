// An HTTP or HTTPS server on 127.0.0.1 for network tests: each path is scripted, and
// everything that reached the server can be read back.
//
//   velmora::test_support::loopback_server server(loopback_server::https);
//   server.on("/a.json", reply{.status = 200, .headers = {{"Retry-After", "30"}}, .body = "{}"});
//   server.on("/slow", reply{.body = big, .piece_size = 1024, .piece_delay = 10ms});
//   server.on("/cut", reply{.body = big, .cut_after = 100});     // connection closed mid-body
//   server.on("/more", reply{.body = "12345", .content_length = 3}); // more bytes than announced
//   server.on("/flaky", std::vector<reply>{reply{.status = 500}, reply{.body = "ok"}}); // 1st, then 2nd on
//   server.on("/echo", [](const received_request& r) { return reply{.body = r.body}; });
//   server.serve_folder("/site/", tmp.path());                  // GET /site/a/b -> <folder>/a/b
//   server.set_range_mode(range_mode::ignore);                  // the folder's answers to ranges
//   server.set_folder_fault([](const received_request& r, reply& a) { a.cut_after = 100; });
//   server.on("/part", [&](const received_request& r) { return range_reply(r, content); });
//   std::string url = server.url("/a.json");                    // https://127.0.0.1:<port>/a.json
//   queue_for_test(server.ca_file());                           // PEM of the throw-away CA
//   ...
//   auto seen = server.requests();   // method, path, headers, body, times, overlap
//
// Ranges: a "Range: bytes=N-" or "bytes=N-M" request to a served folder gets 206 with
// its Content-Range (range_reply); scripted replies are sent as scripted, whatever the
// request asks. Faults of a served folder (a stall, a cut, a trickle) are scripted with
// set_folder_fault.
//
// HTTPS uses a CA and a server certificate (for IP 127.0.0.1 and DNS localhost) made fresh
// by the constructor; only the CA certificate is written to disk, in a private temporary
// folder. Unscripted paths answer 404. A scripted delay or pause ends early when the server
// stops, so stopping never waits on a stalled reply. Every reply says "Connection: close"
// and ends its connection, so a client never reuses one the server drops, and a stop is
// quick even while a client holds a connection.
//
// Ownership: the server owns its listening thread, worker threads and temporary folder;
// the destructor stops them. Threads: on/serve_folder before requests for that path are
// sent; requests/max_in_flight/wait_for_requests from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::test_support {

// How the server answers one request.
struct reply {
    int status = 200;
    // Sent in this order, names as written. Content-Type defaults to application/octet-stream
    // (a type the server never compresses on its own).
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    std::chrono::milliseconds delay{0};        // pause before anything is sent
    std::size_t piece_size = 0;                // > 0: the body goes out in pieces of this size,
    std::chrono::milliseconds piece_delay{0};  // each after this pause
    std::optional<std::size_t> cut_after{};      // close the connection after this many body bytes
    // The Content-Length announced (default: the body's size). Below the body's size, the
    // whole body is still sent; above it, the connection is closed after the body.
    std::optional<std::size_t> content_length{};
};

struct received_request {
    std::size_t index = 0;                      // arrival order, from 0
    std::string method;
    std::string path;                           // without the query
    std::string query;                          // after "?", or empty
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::steady_clock::time_point arrived;   // the whole request was read
    std::chrono::steady_clock::time_point finished;  // the reply was sent, cut or abandoned
    std::size_t in_flight_at_arrival = 0;       // requests being answered, this one included
    std::size_t bytes_sent = 0;                 // of the reply's body, so far

    // The first value of a header (names compared ignoring case); empty when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

// How a reply answers a request for a range of its content.
enum class range_mode {
    honour,    // 206 with the range and its Content-Range; 416 for a range beyond the end
    ignore,    // 200 with the whole content, as a server without range support
    misplace,  // 206 whose Content-Range starts one byte before the range asked for
};

// The reply to `request` for `content` under `mode` (a request without a Range: 200 whole).
reply range_reply(const received_request& request, const std::string& content,
                  range_mode mode = range_mode::honour);

class loopback_server {
public:
    enum scheme_kind { http, https };

    // Starts listening at once on 127.0.0.1, on a port the system picks. A failure to start
    // fails the current test (ADD_FAILURE) and leaves port() at 0.
    explicit loopback_server(scheme_kind scheme = http);
    ~loopback_server();
    loopback_server(const loopback_server&) = delete;
    loopback_server& operator=(const loopback_server&) = delete;

    // Every request for `path` (any method) gets `answer`.
    void on(const std::string& path, reply answer);
    // The n-th request for `path` gets the n-th reply; the last one repeats.
    void on(const std::string& path, std::vector<reply> answers);
    // The reply is computed per request (called on a server thread).
    void on(const std::string& path, std::function<reply(const received_request&)> answer);
    // GET and HEAD of prefix + relative path serve <folder>/<relative path> (no ".."
    // components); missing files answer 404. Scripted paths win.
    void serve_folder(const std::string& prefix, const std::string& folder);
    // How served folders answer ranges (default honour).
    void set_range_mode(range_mode mode);
    // Called with every reply a served folder is about to send, on a server thread under
    // the server's lock (so it must not call the server); it may change the reply: delay,
    // pieces, a cut, the status, the headers.
    void set_folder_fault(std::function<void(const received_request&, reply&)> fault);

    int port() const;
    // "http://127.0.0.1:<port>" or "https://..." followed by `path`.
    std::string url(std::string_view path = "/") const;
    // PEM file of the CA that signed the server's certificate (empty for http).
    const std::string& ca_file() const;

    // Everything received so far, in arrival order (finished times of replies still being
    // sent are the default time point).
    std::vector<received_request> requests() const;
    // The largest number of requests answered at the same time.
    std::size_t max_in_flight() const;
    // Waits until at least `count` requests have arrived; false after `timeout`.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

    // Stops listening and ends every reply in progress; the destructor does it too.
    void stop();

    struct state;

private:
    std::shared_ptr<state> d;
};

// `data` as a gzip stream (for scripting "Content-Encoding: gzip" replies).
std::string gzip_compress(std::string_view data);

} // namespace velmora::test_support
