/*
 * Runs an HTTP or HTTPS server on the loopback address that answers from scripts and folders and
 * records what it was asked. cpp-httplib calls state::handle on a pool thread; it logs the
 * request, picks a script before a folder, waits out the delay, then sends the reply whole or
 * streams it in pieces, cut short if told to. The state's mutex guards the scripts, the log and
 * the counters, and its condition variable wakes both waiting replies and waiting tests. Stopping
 * raises a flag first, so delayed replies give up and the listener can be joined.
 */
#include "test_support/loopback_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"

namespace velmora::test_support {

namespace {

using clock_type = std::chrono::steady_clock;

// Header names compare without regard to case. The casts matter because tolower is undefined for
// negative char values.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// --- The throw-away CA and server certificate ------------------------------------------

struct key_deleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct cert_deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using key_ptr = std::unique_ptr<EVP_PKEY, key_deleter>;
using cert_ptr = std::unique_ptr<X509, cert_deleter>;

// The context names issuer and subject because "hash" and "keyid:always" are worked out from them.
// The subject's public key must be set by then, and the issuer must already hold its own key
// identifier.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `key`, signed by `signer` (itself when issuer is null).
cert_ptr make_certificate(EVP_PKEY* key, X509* issuer, EVP_PKEY* signer, const char* common_name, long serial) {
    cert_ptr cert(X509_new());
    if (!cert) return nullptr;
    X509* x = cert.get();
    // The field counts from zero: 2 means version 3, the version that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Loopback test"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    X509* signer_cert = issuer != nullptr ? issuer : x;
    X509_set_issuer_name(x, X509_get_subject_name(signer_cert));
    bool ok = true;
    if (issuer == nullptr) {
        ok = ok && add_extension(x, x, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok && add_extension(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
        ok = ok && add_extension(x, x, NID_subject_key_identifier, "hash");
    } else {
        ok = ok && add_extension(x, issuer, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok && add_extension(x, issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        ok = ok && add_extension(x, issuer, NID_ext_key_usage, "serverAuth");
        // Clients check the host they connected to against this list, and url() gives the numeric
        // address, so the IP entry is needed.
        ok = ok && add_extension(x, issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        ok = ok && add_extension(x, issuer, NID_subject_key_identifier, "hash");
        ok = ok && add_extension(x, issuer, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last, since the signature covers the fields and extensions set above.
    if (!ok || X509_sign(x, signer, EVP_sha256()) == 0) return nullptr;
    return cert;
}

bool write_pem(const std::string& file, X509* cert) {
    FILE* out = std::fopen(file.c_str(), "w");
    if (out == nullptr) return false;
    bool ok = PEM_write_X509(out, cert) == 1;
    return std::fclose(out) == 0 && ok;
}

// --- Scripts -----------------------------------------------------------------------------

struct script {
    std::vector<reply> sequence;  // used when `compute` is empty
    std::function<reply(const received_request&)> compute;
    std::size_t used = 0;
};

// Compares whole parts: "a/../b" is refused while "a..b" passes. An empty path or a leading slash
// is refused too.
bool safe_relative(const std::string& relative) {
    if (relative.empty()) return false;
    std::stringstream parts(relative);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part == ".." || part == ".") return false;
    }
    return relative.front() != '/';
}

} // namespace

// The mutex guards the members from stopping down; scheme, port and ca_file are set in the
// constructor and then just read.
struct loopback_server::state {
    scheme_kind scheme = http;
    int port = 0;
    temp_dir folder;
    std::string ca_file;
    std::unique_ptr<httplib::Server> server;
    std::thread listener;

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    bool stopping = false;
    std::map<std::string, script> scripts;
    std::vector<std::pair<std::string, std::string>> folders;  // prefix, folder
    range_mode ranges = range_mode::honour;
    std::function<void(const received_request&, reply&)> folder_fault;
    std::vector<received_request> received;
    std::size_t in_flight = 0;
    std::size_t max_in_flight = 0;

    // Sleeps for `pause` unless the server stops first; false when it stops.
    bool wait(std::chrono::milliseconds pause) {
        std::unique_lock<std::mutex> guard(lock);
        if (pause.count() <= 0) return !stopping;
        // The wait releases the lock, so other requests go on meanwhile. Wake-ups meant for others
        // leave the predicate false and the sleep continues.
        changed.wait_for(guard, pause, [this] { return stopping; });
        return !stopping;
    }

    void count_sent(std::size_t index, std::size_t bytes) {
        std::lock_guard<std::mutex> guard(lock);
        received[index].bytes_sent += bytes;
    }

    // Must run once per request, as a second call would take in_flight too low. The early exit,
    // the plain reply and the stream's release callback each call it on their own path.
    void mark_finished(std::size_t index) {
        std::lock_guard<std::mutex> guard(lock);
        received[index].finished = clock_type::now();
        --in_flight;
        changed.notify_all();
    }

    // Runs with the lock held by handle(). The file is read anew for each request, so a test may
    // change it between two. nullopt means another method or no matching prefix, and leaves the
    // default 404 in place.
    std::optional<reply> folder_reply(const received_request& seen) {
        const std::string& method = seen.method;
        const std::string& path = seen.path;
        if (method != "GET" && method != "HEAD") return std::nullopt;
        for (const auto& [prefix, root] : folders) {
            if (path.compare(0, prefix.size(), prefix) != 0) continue;
            std::string relative = path.substr(prefix.size());
            if (!safe_relative(relative)) return reply{.status = 404, .body = "not found"};
            std::ifstream in(root + "/" + relative, std::ios::binary);
            if (!in) return reply{.status = 404, .body = "not found"};
            std::ostringstream content;
            content << in.rdbuf();
            reply answer = range_reply(seen, content.str(), ranges);
            // The hook sees the finished range reply and may change it. The lock is held here, so
            // it must not call server methods that take it.
            if (folder_fault) folder_fault(seen, answer);
            return answer;
        }
        return std::nullopt;
    }

    void handle(const httplib::Request& request, httplib::Response& response) {
        // cpp-httplib would cut every body down to the range asked for on its own, even
        // under a scripted 200; the scripts decide (range_reply).
        const_cast<httplib::Request&>(request).ranges.clear();
        received_request seen;
        seen.method = request.method;
        seen.path = request.path;
        if (auto mark = request.target.find('?'); mark != std::string::npos) seen.query = request.target.substr(mark + 1);
        for (const auto& header : request.headers) seen.headers.emplace_back(header.first, header.second);
        seen.body = request.body;
        seen.arrived = clock_type::now();

        // Stands where neither a script nor a folder answers, and also for a path scripted with an
        // empty list, which does not fall through to the folders.
        reply answer{.status = 404, .body = "not scripted"};
        std::function<reply(const received_request&)> compute;
        std::size_t index = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            index = received.size();
            seen.index = index;
            seen.in_flight_at_arrival = ++in_flight;
            max_in_flight = std::max(max_in_flight, in_flight);
            if (auto found = scripts.find(seen.path); found != scripts.end()) {
                script& s = found->second;
                if (s.compute) {
                    // Copied out and called after the lock is released, so it may use the server's
                    // own methods. Requests on several pool threads can run it at the same time.
                    compute = s.compute;
                } else if (!s.sequence.empty()) {
                    // The last reply repeats: with two scripted, successive requests get number 1,
                    // 2, 2, 2 and so on.
                    answer = s.sequence[std::min(s.used, s.sequence.size() - 1)];
                    ++s.used;
                }
            } else if (auto served = folder_reply(seen)) {
                answer = *served;
            }
            // Logged before the delay, so wait_for_requests returns on arrival, not on the answer.
            received.push_back(seen);
            changed.notify_all();
        }
        if (compute) answer = compute(seen);

        if (!wait(answer.delay)) {
            // Stopping: give up without an answer.
            response.status = 503;
            mark_finished(index);
            return;
        }
        response.status = answer.status;
        std::string type = "application/octet-stream";  // the last scripted Content-Type wins
        bool has_type = false;
        for (const auto& [name, value] : answer.headers) {
            if (same_name(name, "Content-Type")) {
                has_type = true;
                type = value;
            }
            // The length is left to the library, which takes it from the body or from the
            // announced size.
            if (!same_name(name, "Content-Length")) response.set_header(name.c_str(), value);
        }
        if (!has_type) response.set_header("Content-Type", type);

        // May differ from the body on purpose: with 100 announced and a body of 60, limit is 60
        // and close_after is true, so the client gets 60 bytes and then a closed connection.
        std::size_t announced = answer.content_length.value_or(answer.body.size());
        bool plain = announced == answer.body.size() && !answer.cut_after && answer.piece_size == 0 &&
                     answer.piece_delay.count() == 0;
        if (plain || announced == 0) {
            // Counted in full before the library sends the body, so bytes_sent is the body size
            // here even if the client leaves early.
            count_sent(index, answer.body.size());
            response.set_content(answer.body, type.c_str());
            mark_finished(index);
            return;
        }
        // Streamed: our own position in the body, the bytes to send before closing.
        auto position = std::make_shared<std::size_t>(0);
        std::size_t limit = std::min(answer.cut_after.value_or(answer.body.size()), answer.body.size());
        bool close_after = answer.cut_after.has_value() || announced > answer.body.size();
        // Moved after limit and close_after have read its size. The shared pointers keep body and
        // position alive once handle() has returned, when the library calls the provider.
        auto body = std::make_shared<std::string>(std::move(answer.body));
        std::size_t piece = answer.piece_size;
        auto pause = answer.piece_delay;
        bool whole = announced < body->size();  // more than announced: everything in one write
        // Called until the announced bytes are out or it returns false. A body of 10 in pieces of
        // 4 goes out as 4, 4, 2; with cut_after at 6 it is 4, 2 and then false, which closes the
        // connection.
        response.set_content_provider(
            announced, type.c_str(),
            [this, index, position, body, limit, close_after, piece, pause, whole](std::size_t, std::size_t,
                                                                                   httplib::DataSink& sink) {
                if (*position >= limit) return false;
                if (!wait(pause)) return false;
                std::size_t count = whole || piece == 0 ? limit - *position : std::min(piece, limit - *position);
                if (!sink.write(body->data() + *position, count)) return false;
                count_sent(index, count);
                *position += count;
                if (*position >= limit && close_after) return false;
                return true;
            },
            [this, index](bool) { mark_finished(index); });
    }
};

} // namespace velmora::test_support

// Under ThreadSanitizer: cpp-httplib is a prebuilt, uninstrumented library, so the sanitizer
// cannot see its own synchronisation (function-local statics and the like) and reports
// reads inside it as races. The server is test scaffolding; only its reports are dropped.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }

namespace velmora::test_support {

// The first match wins. An absent header and an empty one both give an empty string; has_header
// tells them apart.
std::string received_request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return value;
    }
    return {};
}

bool received_request::has_header(std::string_view name) const {
    for (const auto& entry : headers) {
        if (same_name(entry.first, name)) return true;
    }
    return false;
}

// A setup failure is reported to the running test and leaves the port at 0; stop() copes with a
// server that is missing or has no listener thread.
loopback_server::loopback_server(scheme_kind scheme) : d(std::make_shared<state>()) {
    d->scheme = scheme;
    if (scheme == https) {
        key_ptr ca_key(EVP_EC_gen("P-256"));
        key_ptr server_key(EVP_EC_gen("P-256"));
        cert_ptr ca_cert = ca_key ? make_certificate(ca_key.get(), nullptr, ca_key.get(), "Loopback test CA", 1) : nullptr;
        cert_ptr server_cert = ca_cert && server_key
                                   ? make_certificate(server_key.get(), ca_cert.get(), ca_key.get(), "127.0.0.1", 2)
                                   : nullptr;
        d->ca_file = d->folder.str("ca.pem");
        if (!server_cert || !write_pem(d->ca_file, ca_cert.get())) {
            ADD_FAILURE() << "loopback_server: could not make the test certificates";
            return;
        }
        // The TLS context takes its own references, so the local pointers can free theirs at the
        // end of this block.
        d->server = std::make_unique<httplib::SSLServer>(server_cert.get(), server_key.get());
    } else {
        d->server = std::make_unique<httplib::Server>();
    }
    if (!d->server->is_valid()) {
        ADD_FAILURE() << "loopback_server: the server could not be set up";
        return;
    }
    // A delayed reply holds its pool thread throughout, so the pool bounds how many requests can
    // be in flight at once.
    d->server->new_task_queue = [] { return new httplib::ThreadPool(24); };
    // One request per connection, announced with "Connection: close": a client then never
    // sends a request on a connection the server is about to drop as idle (a reused
    // connection closed under a large upload fails it with a broken pipe).
    d->server->set_keep_alive_max_count(1);
    // How long a new connection may wait for its request, as long as a request may take to
    // arrive once begun (the library's read timeout). Zero would drop a request that comes
    // more than 10 ms after its connection, as one from a client held up on a loaded machine.
    d->server->set_keep_alive_timeout(5);
    // A plain pointer, as a shared one would make a cycle: the state owns the server, which owns
    // the handler.
    state* s = d.get();
    auto handler = [s](const httplib::Request& request, httplib::Response& response) { s->handle(request, response); };
    d->server->Get(".*", handler);
    d->server->Post(".*", handler);
    d->server->Put(".*", handler);
    d->server->Delete(".*", handler);
    d->server->Patch(".*", handler);
    d->server->Options(".*", handler);

    // The system picks a free port. Binding here, before the thread starts, makes url() usable as
    // soon as the constructor returns.
    d->port = d->server->bind_to_any_port("127.0.0.1");
    if (d->port <= 0) {
        d->port = 0;
        ADD_FAILURE() << "loopback_server: could not bind 127.0.0.1";
        return;
    }
    httplib::Server* server = d->server.get();
    d->listener = std::thread([server] { server->listen_after_bind(); });
    // stop() before the listener runs would be lost: wait until it does.
    for (int i = 0; i < 5000 && !server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

loopback_server::~loopback_server() { stop(); }

// May be called twice; the second call finds no thread to join. The flag is raised and the lock
// released before the join, since delayed handlers need both to finish early.
void loopback_server::stop() {
    {
        std::lock_guard<std::mutex> guard(d->lock);
        d->stopping = true;
        d->changed.notify_all();
    }
    if (d->server) d->server->stop();
    if (d->listener.joinable()) d->listener.join();
}

void loopback_server::on(const std::string& path, reply answer) { on(path, std::vector<reply>{std::move(answer)}); }

void loopback_server::on(const std::string& path, std::vector<reply> answers) {
    std::lock_guard<std::mutex> guard(d->lock);
    d->scripts[path] = script{std::move(answers), nullptr, 0};
}

void loopback_server::on(const std::string& path, std::function<reply(const received_request&)> answer) {
    std::lock_guard<std::mutex> guard(d->lock);
    d->scripts[path] = script{{}, std::move(answer), 0};
}

// The prefix should end in a slash: with "/files/" the path /files/a.txt gives "a.txt", while
// "/files" would leave "/a.txt", which is refused with 404.
void loopback_server::serve_folder(const std::string& prefix, const std::string& folder) {
    std::lock_guard<std::mutex> guard(d->lock);
    d->folders.emplace_back(prefix, folder);
}

void loopback_server::set_range_mode(range_mode mode) {
    std::lock_guard<std::mutex> guard(d->lock);
    d->ranges = mode;
}

void loopback_server::set_folder_fault(std::function<void(const received_request&, reply&)> fault) {
    std::lock_guard<std::mutex> guard(d->lock);
    d->folder_fault = std::move(fault);
}

int loopback_server::port() const { return d->port; }

std::string loopback_server::url(std::string_view path) const {
    return std::string(d->scheme == https ? "https" : "http") + "://127.0.0.1:" + std::to_string(d->port) +
           std::string(path);
}

const std::string& loopback_server::ca_file() const { return d->ca_file; }

// A copy taken now: bytes_sent and finished of requests still running do not change in it later.
std::vector<received_request> loopback_server::requests() const {
    std::lock_guard<std::mutex> guard(d->lock);
    return d->received;
}

std::size_t loopback_server::max_in_flight() const {
    std::lock_guard<std::mutex> guard(d->lock);
    return d->max_in_flight;
}

// The count is a total since the server was made, not since this call. False means the timeout
// passed first.
bool loopback_server::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(d->lock);
    return d->changed.wait_for(guard, timeout, [&] { return d->received.size() >= count; });
}

// For 10 bytes of content "bytes=4-" gives 206 with 4-9/10 and 6 bytes. Under misplace, first
// becomes 3: the header says 3-9/10 and 7 bytes follow, consistent with each other but not with
// the request.
reply range_reply(const received_request& request, const std::string& content, range_mode mode) {
    const std::string range = request.header("Range");
    constexpr std::string_view unit = "bytes=";
    if (range.empty() || mode == range_mode::ignore) return reply{.body = content};
    // "bytes=N-" or "bytes=N-M"; anything else is answered whole.
    std::size_t first = 0, last = content.empty() ? 0 : content.size() - 1;
    std::size_t dash = range.find('-');
    // A suffix range such as "bytes=-5" has its dash right after the unit and is answered whole.
    if (range.compare(0, unit.size(), unit) != 0 || dash == std::string::npos || dash == unit.size())
        return reply{.body = content};
    try {
        first = std::stoull(range.substr(unit.size(), dash - unit.size()));
        if (dash + 1 < range.size()) last = std::min<std::size_t>(last, std::stoull(range.substr(dash + 1)));
    } catch (const std::exception&) {
        return reply{.body = content};
    }
    const std::string total = std::to_string(content.size());
    if (first >= content.size() || first > last)
        return reply{.status = 416, .headers = {{"Content-Range", "bytes */" + total}}};
    if (mode == range_mode::misplace && first > 0) --first;
    return reply{.status = 206,
                 .headers = {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + total}},
                 .body = content.substr(first, last - first + 1)};
}

std::string gzip_compress(std::string_view data) {
    z_stream stream{};
    // 15 is the largest window; adding 16 asks zlib for a gzip wrapper instead of its own.
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::string out(deflateBound(&stream, data.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    // The buffer is sized for the worst case, so one deflate call should finish the stream;
    // anything else gives an empty string, which no gzip stream is.
    return rc == Z_STREAM_END ? out : std::string();
}

} // namespace velmora::test_support
