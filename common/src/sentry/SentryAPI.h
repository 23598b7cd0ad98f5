// Interim error-report statements: the error-report client is not built yet.
//
// This header offers the client's interface as the run sequences call it
// (SentryClient::initialize, safeBlacklist, safeAddTag, safeFilter, and the breadcrumb and
// event statements) with the behaviour the client has before it exists: every statement
// writes its log line and nothing else; no breadcrumb is kept and no report leaves the
// machine. The real client replaces this file.
//
//     CRUMB(Info, startup) << "Running launcher bootstrap (version " << v << ")";
//     REPORT(Error) << "Updater failed for some reason... exiting with error.";
//
// Ownership: no client object exists yet; a statement object lives for its statement only.
// Threads: statements may be made on any thread (they are log statements).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "logging/Log.h"

namespace sentry {

namespace details {
enum class Severity : std::int32_t { Debug = 0, Info = 1, Warning = 2, Error = 3, Fatal = 4 };
enum class Category : std::int32_t {
    startup = 0, shutdown = 1, auth = 2, messaging = 3, game = 4, network = 5, analytics = 6, product = 7,
    skins = 8, thread = 9, modeldata = 10, config = 11, orvanet = 12, test = 13, update = 14, file = 15,
    parsing = 16, tesselonservices = 17,
};
} // namespace details

class SentryClient {
public:
    // Records that the client was asked for; nothing is created or sent.
    static void initialize(const std::string& release, const std::string& host, const std::string& projectId,
                           const std::string& publicKey);
    // True once initialize has been called.
    static bool initialized();
};

// Without a client these do nothing (safeFilter returns its input).
void safeAddTag(const std::string& name, const std::string& value);
void safeBlacklist(const std::string& text);
std::string safeFilter(const std::string& text);

// A statement that is also a breadcrumb (or an event): only its attached log line is
// written, when the object dies at the end of the statement.
class SentryStatement {
public:
    SentryStatement() = default;
    SentryStatement(SentryStatement&&) = default;

    // Attaches the log statement this object writes into (see CRUMB and REPORT).
    void attach(logging::LogStream&& statement) { attachedLog = std::move(statement); }

    template <class T>
    SentryStatement& operator<<(const T& value) {
        attachedLog << value;
        return *this;
    }

private:
    logging::LogStream attachedLog;
};
using SentryBreadCrumb = SentryStatement;
using SentryLogger = SentryStatement;

inline SentryBreadCrumb logBreadCrumb(details::Severity, const char*, unsigned, details::Category, const char*) {
    return {};
}
inline SentryLogger logMessage(details::Severity, const char*, unsigned) { return {}; }

namespace details {
inline SentryStatement attach(SentryStatement&& statement, logging::LogStream&& log) {
    statement.attach(std::move(log));
    return std::move(statement);
}
} // namespace details

} // namespace sentry

// A log statement that is also a breadcrumb of `category`.
#define CRUMB(severity, category)                                                                          \
    ::sentry::details::attach(::sentry::logBreadCrumb(::sentry::details::Severity::severity, __FILE__, __LINE__, \
                                                      ::sentry::details::Category::category, "default"),        \
                              LOG(severity))
// A log statement that is also sent as an event.
#define REPORT(severity)                                                                                   \
    ::sentry::details::attach(::sentry::logMessage(::sentry::details::Severity::severity, __FILE__, __LINE__),  \
                              LOG(severity))
