// Error reports: breadcrumbs, events and the process-wide client that sends them.
//
// The client keeps one event record that gathers context (tags, up to 300 breadcrumbs),
// turns error statements into events of the Sentry event protocol, scrubs registered
// texts (the user's folders) out of everything that leaves the machine, and hands each
// event as JSON to its transport. The transport (the upload through a network queue, see
// sentry_transport/SentryTransport.h) lives above this library and is handed in at
// initialisation; without one, or with any of the service settings empty, events are
// dropped at once and breadcrumbs are only collected.
//
// The rest of the program talks to it through two statement forms that stand beside a
// log statement of the same severity and place:
//
//     CRUMB(Info, startup) << "Running launcher bootstrap (version " << v << ")";
//     REPORT(Error) << "Updater failed for some reason... exiting with error.";
//
// The first writes the log line and records its text (log prefix included) as a
// breadcrumb of the category; the second writes the log line and sends its text as an
// event. Debug statements record and send nothing. Paths streamed into a CRUMB are written
// sanitised (util::PathSanitizer) and scrubbed.
//
// Ownership: SentryClient::initialize creates the one client, which lives until the
// process ends; before that every statement is only its log line and every safe* function
// does nothing. A statement object lives for its statement.
// Threads: statements, safe* functions and every client method may be used from any
// thread, including a network queue's worker. The event lock and the scrub-list lock are
// never held together; the instance lock only guards the instance pointer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filesystem/path.h"
#include "logging/Log.h"
#include "reflection/Json.h"
#include "reflection/Reflection.h"

namespace sentry {

namespace details {

enum class Severity : std::int32_t { Debug = 0, Info = 1, Warning = 2, Error = 3, Fatal = 4 };
enum class Category : std::int32_t {
    startup = 0, shutdown = 1, auth = 2, messaging = 3, game = 4, network = 5, analytics = 6, product = 7,
    skins = 8, thread = 9, modeldata = 10, config = 11, orvanet = 12, test = 13, update = 14, file = 15,
    parsing = 16, tesselonservices = 17,
};

// "debug" ... "fatal"; "unknown" for any other value.
std::string severityToString(Severity severity);
// "startup" ... "tesselonservices"; "unknown" for any other value.
std::string categoryToString(Category category);

// One breadcrumb as the service receives it.
struct SentryBreadCrumb {
    std::string level = "info";
    std::int64_t timestamp = 0;  // seconds since the Unix epoch
    std::string message;
    std::string category;
    std::string type = "default";

    SentryBreadCrumb() = default;
    // Stamped with the current time; the message is empty.
    SentryBreadCrumb(std::string level, std::string category, std::string type);

    REFLECTED_FIELDS(level, timestamp, message, category, type)
};

// The event record. The client keeps one and reuses it, so tags and breadcrumbs carry
// over from event to event.
struct SentryMessage {
    std::string release;
    std::string platform;
    std::string event_id;
    std::string culprit;
    std::string level;
    std::int64_t timestamp = 0;
    std::optional<std::string> message;
    std::vector<std::vector<std::string>> tags;  // [name, value] pairs
    // One key, "values", once a breadcrumb exists; empty maps are not written.
    std::map<std::string, std::vector<SentryBreadCrumb>> breadcrumbs;
    std::map<std::string, std::string> extra;

    // The most breadcrumbs kept; the oldest goes first.
    static constexpr std::size_t maxBreadCrumbs = 300;

    // Appends to "values", dropping the oldest beyond maxBreadCrumbs.
    void addBreadCrumb(SentryBreadCrumb&& crumb);

    REFLECTED_FIELDS(release, platform, event_id, culprit, level, timestamp, message, tags, breadcrumbs, extra)
};

// Where events go: "https://" + host + "/api/" + projectId + "/store/".
struct Configuration {
    std::string scheme = "https";
    std::string publicKey;
    std::string host;
    std::string projectId;
    std::string baseUrl;   // scheme + "://" + host
    std::string storeUrl;  // baseUrl + "/api/" + projectId + "/store/"
    bool isValid = false;  // scheme, publicKey, host and projectId all non-empty

    Configuration() = default;
    Configuration(std::string scheme, std::string host, std::string projectId, std::string publicKey);
};

// The service's rate limit: until untilMs (milliseconds since the Unix epoch, system
// clock) no event is made and uploads still receiving data are abandoned. Lock-free; any
// thread.
struct Backoff {
    std::atomic<std::int64_t> untilMs{0};

    // True while untilMs is not earlier than now.
    bool shouldBackoff() const;
    void setBackOff(long long seconds);
    void reset();
    // untilMs - now, or 0 once that is negative.
    std::int64_t getRemainingBackoffInMillis() const;
};

// The upload of events, provided from above this library (see the file comment). It
// starts nothing (no thread, no connection) before its first send: most runs send nothing.
class Transport {
public:
    virtual ~Transport() = default;
    // Starts the upload of one event (its JSON text) and returns without waiting for it.
    // Any thread.
    virtual void send(std::string body) = 0;
    // Waits until every upload started so far has ended or `budget` has passed, then
    // abandons whatever still runs; later sends are dropped. Called once, at exit.
    virtual void finishUploads(std::chrono::milliseconds budget) = 0;
};

// Makes the transport of a client whose configuration is valid; it may keep references to
// both arguments (they live as long as the client). An empty factory, or an empty result,
// means no event leaves the process.
using TransportFactory = std::function<std::unique_ptr<Transport>(const Configuration&, Backoff&)>;

// What the layers above the client hand it at initialisation.
struct ClientSetup {
    TransportFactory transport;
    // The "platform", "platform_version" and "platform_arch" tags (empty ones are skipped).
    std::string osName;
    std::string osVersion;
    std::string osArchitecture;
};

// The text between the last ": " before the first "]" and that "]" (the file(line) of a
// log or statement prefix); empty when there is no such text.
std::string culpritOf(const std::string& text);
// The event message for scrubbed text: "<culprit> <text after the first ']' and the
// character after it (its blank)>" when at least two characters follow that "]"; else the
// text itself (the culprit when the text is empty). A character is a UTF-8 sequence.
std::string messageOf(const std::string& scrubbed, const std::string& culprit);

}  // namespace details

class SentryClient {
public:
    // Creates the process-wide client unless one exists, then adds the platform tags.
    // Start-up calls it first thing, with "launcher-bootstrap@" + build number and the
    // three error-report build settings. Once it has sent an event, the process waits at
    // exit (at most 2 s in all) for uploads still in flight.
    static void initialize(const std::string& release, const std::string& host, const std::string& projectId,
                           const std::string& publicKey, const details::ClientSetup& setup = {});

    // A client of its own (tests and benchmarks; the program uses initialize). The
    // transport is made only when the configuration is valid.
    SentryClient(const std::string& release, const std::string& host, const std::string& projectId,
                 const std::string& publicKey, const details::TransportFactory& transport = {});
    ~SentryClient();
    SentryClient(const SentryClient&) = delete;
    SentryClient& operator=(const SentryClient&) = delete;

    // Appends [name, value], made valid UTF-8, when both are non-empty (same-named tags are
    // kept).
    void addTag(const std::string& name, const std::string& value);
    // Scrubs the message, then appends the breadcrumb to the event record.
    void addBreadCrumb(details::SentryBreadCrumb&& crumb);
    // Registers `text` (longer than 3 characters) and its form inside JSON strings (every
    // backslash doubled) for scrubbing, both made valid UTF-8 (validUtf8); returns text.
    std::string blacklist(const std::string& text);
    // validUtf8(text) with every registered text replaced by "...", in registration order.
    // Every text of an event (message, breadcrumbs) is scrubbed in this form, which is the
    // form it is sent in.
    std::string filter(const std::string& text) const;
    // Makes an event of validUtf8(text) and starts its upload; dropped silently when the
    // configuration is incomplete, there is no transport, or a back-off is active.
    void captureMessage(const details::Severity& severity, const std::string& text);
    // Accepted and ignored.
    void captureException(const std::string& text);
    // Waits for the uploads in flight, at most `budget`, then abandons the rest; nothing is
    // sent afterwards. The process does this at exit with 2 s.
    void finishUploads(std::chrono::milliseconds budget);

    const details::Configuration& configuration() const { return config; }
    details::Backoff& getBackoff() { return backoff; }
    // A copy of the event record as it stands.
    details::SentryMessage eventSnapshot() const;
    // The registered scrub texts, in registration order.
    std::vector<std::string> blacklistSnapshot() const;

    // The process-wide client: null until initialize; never destroyed afterwards.
    static SentryClient* instance;
    static std::mutex instanceMutex;

private:
    static void finishUploadsAtExit();
    static void registerExitWait();
    // `valid` (valid UTF-8) with every registered text replaced.
    std::string scrub(std::string valid) const;

    details::Configuration config;
    std::unique_ptr<details::Transport> transport;
    details::Backoff backoff;
    details::SentryMessage event;
    mutable std::mutex eventMutex;
    std::vector<std::string> blacklistEntries;
    mutable std::mutex blacklistMutex;
};

// Through SentryClient::instance; without a client they do nothing (safeFilter returns
// its input, safeBlacklist its argument).
void safeAddTag(const std::string& name, const std::string& value);
std::string safeBlacklist(const std::string& text);
std::string safeFilter(const std::string& text);

// The type registrations of the event record and the breadcrumb.
void registerTypes();

namespace details {

// What a statement collects until it ends: its own text (the log prefix first), or, once a log
// statement is attached, that log statement, which every value goes into from then on.
// `Statement` is the statement class deriving from this one, which the operators return.
template <class Statement>
class StatementText {
public:
    // Attaches a log statement: values go into it from now on, and its whole text (its own
    // prefix included) becomes the statement's text; this object's prefix is dropped.
    Statement& operator<<(logging::LogStream&& log) {
        attachedLog = std::move(log);
        hasLog = true;
        const bool active = !text.fail();
        text.str("");
        if (active) text.clear();
        return self();
    }
    Statement& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
        if (hasLog)
            attachedLog << manipulator;
        else
            manipulator(text);
        return self();
    }
    template <class T>
        requires requires(std::ostream& os, const T& value) { os << value; }
    Statement& operator<<(const T& value) {
        if (hasLog)
            attachedLog << value;
        else
            text << value;
        return self();
    }

    bool hasLog = false;
    logging::LogStream attachedLog;
    std::ostringstream text;

protected:
    // The statement's text once it ends: its own text with the attached log's appended; empty
    // for an inactive statement.
    std::string finalText() {
        if (hasLog) text << attachedLog.str();
        return text.good() ? text.str() : std::string();
    }

private:
    Statement& self() { return static_cast<Statement&>(*this); }
};

}  // namespace details

// A breadcrumb statement: records its text when it ends (see the file comment). A
// default-constructed one, and one of severity Debug, records nothing.
class SentryBreadCrumb : public details::StatementText<SentryBreadCrumb> {
public:
    SentryBreadCrumb();
    SentryBreadCrumb(details::Severity severity, std::string_view file, unsigned line, details::Category category,
                     const char* type);
    SentryBreadCrumb(const SentryBreadCrumb&) = delete;
    SentryBreadCrumb& operator=(const SentryBreadCrumb&) = delete;
    ~SentryBreadCrumb();

    using StatementText::operator<<;
    // A non-empty path is written sanitised and scrubbed.
    SentryBreadCrumb& operator<<(const velmora::filesystem::path& path);

    details::SentryBreadCrumb record;
};

// An event statement: sends its text as an event when it ends. A default-constructed one
// (severity Error), and one of severity Debug, sends nothing.
class SentryLogger : public details::StatementText<SentryLogger> {
public:
    SentryLogger();
    SentryLogger(details::Severity severity, std::string_view file, unsigned line);
    SentryLogger(const SentryLogger&) = delete;
    SentryLogger& operator=(const SentryLogger&) = delete;
    ~SentryLogger();

    using StatementText::operator<<;
    // Paths are written sanitised, never in full.
    SentryLogger& operator<<(const velmora::filesystem::path& path);

    details::Severity severity = details::Severity::Error;
};

// `file` is the calling statement's source path, `line` its line; call sites pass the
// type "default".
SentryBreadCrumb logBreadCrumb(details::Severity severity, std::string_view file, unsigned line,
                               details::Category category, const char* type);
SentryLogger logMessage(details::Severity severity, std::string_view file, unsigned line);

// For the errors of a JSON reading: each "Unknown key" becomes a warning breadcrumb
// (parsing); any other error fails the reading and becomes an error breadcrumb, up to
// maxErrorCrumbs of them (later ones are only logged), and one "Failed json parsing"
// event is sent. Each text reads documentName + ": " + location + ": " + message.
// True when no error other than unknown keys was found.
bool reportParseErrors(reflection::json::ParseRootContext& context, const std::string& documentName,
                       unsigned maxErrorCrumbs);

// 32 lowercase hexadecimal digits, "4" at position 12, each other digit drawn from a
// generator freshly seeded from /dev/urandom.
std::string generateId();
std::int64_t secondsSinceEpoch();
std::int64_t millisSinceEpoch();
// Every occurrence of `from`, left to right, replaced by `to`; the replacements are not
// searched again. An empty `from` leaves the text as it is.
std::string replaceAll(std::string text, const std::string& from, const std::string& to);
// `text` with every malformed UTF-8 sequence (a stray byte, a cut-off or overlong
// sequence, a surrogate) replaced by U+FFFD; a valid text comes back as it is.
std::string validUtf8(const std::string& text);
// replaceAll of each entry, in order.
std::string filterBlacklistedString(std::string text, const std::vector<std::string>& entries,
                                    const std::string& replacement);

}  // namespace sentry

// A log statement that is also a breadcrumb of `category`.
#define CRUMB(severity, category)                                                                       \
    ::sentry::logBreadCrumb(::sentry::details::Severity::severity, __FILE__, __LINE__,                  \
                            ::sentry::details::Category::category, "default")                           \
        << LOG(severity)
// A log statement that is also sent as an event.
#define REPORT(severity) \
    ::sentry::logMessage(::sentry::details::Severity::severity, __FILE__, __LINE__) << LOG(severity)
