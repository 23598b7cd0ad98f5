#include "sentry/SentryAPI.h"

#include <json/writer.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <random>

#include <utf8.h>

#include "utils/PathSanitizer.h"

namespace sentry {

using details::Category;
using details::Severity;

namespace details {

namespace {
constexpr std::array<const char*, 5> kSeverityTexts{"debug", "info", "warning", "error", "fatal"};
constexpr std::array<const char*, 5> kSeverityNames{"Debug", "Info", "Warning", "Error", "Fatal"};
constexpr std::array<const char*, 18> kCategoryTexts{
    "startup", "shutdown", "auth",   "messaging", "game",   "network", "analytics", "product", "skins",
    "thread",  "modeldata", "config", "orvanet",  "test",   "update",  "file",      "parsing", "tesselonservices",
};

template <std::size_t N>
const char* lookup(const std::array<const char*, N>& table, std::int32_t value, const char* otherwise) {
    return value >= 0 && static_cast<std::size_t>(value) < N ? table[static_cast<std::size_t>(value)] : otherwise;
}
}  // namespace

std::string severityToString(Severity severity) {
    return lookup(kSeverityTexts, static_cast<std::int32_t>(severity), "unknown");
}

std::string categoryToString(Category category) {
    return lookup(kCategoryTexts, static_cast<std::int32_t>(category), "unknown");
}

SentryBreadCrumb::SentryBreadCrumb(std::string level, std::string category, std::string type)
    : level(std::move(level)), timestamp(secondsSinceEpoch()), category(std::move(category)), type(std::move(type)) {}

void SentryMessage::addBreadCrumb(SentryBreadCrumb&& crumb) {
    std::vector<SentryBreadCrumb>& values = breadcrumbs["values"];
    values.push_back(std::move(crumb));
    if (values.size() > maxBreadCrumbs) values.erase(values.begin(), values.end() - maxBreadCrumbs);
}

Configuration::Configuration(std::string scheme, std::string host, std::string projectId, std::string publicKey)
    : scheme(std::move(scheme)), publicKey(std::move(publicKey)), host(std::move(host)), projectId(std::move(projectId)) {
    baseUrl = this->scheme + "://" + this->host;
    storeUrl = baseUrl + "/api/" + this->projectId + "/store/";
    isValid = !this->scheme.empty() && !this->publicKey.empty() && !this->host.empty() && !this->projectId.empty();
}

bool Backoff::shouldBackoff() const { return untilMs.load() >= millisSinceEpoch(); }

void Backoff::setBackOff(long long seconds) { untilMs.store(millisSinceEpoch() + seconds * 1000); }

void Backoff::reset() { untilMs.store(0); }

std::int64_t Backoff::getRemainingBackoffInMillis() const {
    return std::max<std::int64_t>(untilMs.load() - millisSinceEpoch(), 0);
}

std::string culpritOf(const std::string& text) {
    const std::size_t close = text.find(']');
    if (close == std::string::npos || close == 0) return {};
    const std::size_t colon = text.rfind(": ", close);
    if (colon == std::string::npos || colon + 2 >= close) return {};
    return text.substr(colon + 2, close - (colon + 2));
}

std::string messageOf(const std::string& scrubbed, const std::string& culprit) {
    const std::string& base = scrubbed.empty() ? culprit : scrubbed;
    const std::size_t close = base.find(']');
    if (close == std::string::npos || close + 1 >= base.size()) return base;
    // The character after the "]" (the blank of a prefix) is skipped whole, however many
    // bytes it takes.
    std::size_t rest = close + 2;
    while (rest < base.size() && rest - close <= 4 && (static_cast<unsigned char>(base[rest]) & 0xC0) == 0x80) ++rest;
    if (rest >= base.size()) return base;
    return culprit + " " + base.substr(rest);
}

}  // namespace details

// ---- Helpers ------------------------------------------------------------------------------

namespace {

// One draw of 0..15 from a minimal-standard generator seeded by one value of `device`.
template <class Device>
int drawDigit(Device& device) {
    const std::uint32_t seed = static_cast<std::uint32_t>(device()) % 2147483647u;
    std::minstd_rand generator(seed == 0 ? 1 : seed);
    return std::uniform_int_distribution<int>(0, 15)(generator);
}

int randomDigit() {
    try {
        std::random_device device("/dev/urandom");
        return drawDigit(device);
    } catch (...) {
        // No /dev/urandom (a confined process): the library's own source, then the clock.
    }
    try {
        std::random_device device;
        return drawDigit(device);
    } catch (...) {
    }
    static std::atomic<std::uint32_t> counter{0};
    auto fallback = [] {
        return static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (counter.fetch_add(1) * 2654435761u);
    };
    return drawDigit(fallback);
}

void writePrefix(std::ostream& out, Severity severity, std::string_view file, unsigned line) {
    const std::size_t slash = file.find_last_of('/');
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    out << "[" << details::lookup(details::kSeverityNames, static_cast<std::int32_t>(severity), "INVALID") << ": "
        << file << "(" << line << ")] ";
}

SentryClient* currentClient() {
    std::lock_guard<std::mutex> lock(SentryClient::instanceMutex);
    return SentryClient::instance;
}

const Json::StreamWriterBuilder& jsonWriter() {
    static const Json::StreamWriterBuilder builder;
    return builder;
}

}  // namespace

std::string generateId() {
    std::string id(32, '0');
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = i == 12 ? '4' : "0123456789abcdef"[randomDigit()];
    return id;
}

std::int64_t secondsSinceEpoch() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t millisSinceEpoch() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string validUtf8(const std::string& text) {
    if (utf8::is_valid(text.begin(), text.end())) return text;
    std::string valid;
    valid.reserve(text.size() + 8);
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid));
    return valid;
}

std::string filterBlacklistedString(std::string text, const std::vector<std::string>& entries,
                                    const std::string& replacement) {
    for (const std::string& entry : entries) text = replaceAll(std::move(text), entry, replacement);
    return text;
}

void registerTypes() {
    reflection::registerType<details::SentryMessage>();
    reflection::registerType<details::SentryBreadCrumb>();
}

// ---- Client -------------------------------------------------------------------------------

SentryClient* SentryClient::instance = nullptr;
std::mutex SentryClient::instanceMutex;

SentryClient::SentryClient(const std::string& release, const std::string& host, const std::string& projectId,
                           const std::string& publicKey, const details::TransportFactory& factory)
    : config("https", host, projectId, publicKey) {
    // The report types are registered, and the JSON writer made, by the first event (see
    // captureMessage): most runs make none.
    event.release = release;
    if (config.isValid && factory) transport = factory(config, backoff);
}

// The transport goes first: its worker may still reach the back-off while it stops.
SentryClient::~SentryClient() { transport.reset(); }

void SentryClient::initialize(const std::string& release, const std::string& host, const std::string& projectId,
                              const std::string& publicKey, const details::ClientSetup& setup) {
    if (currentClient()) return;
    // Made outside the lock: the transport's worker may already be making statements,
    // which read the instance pointer.
    auto client = std::make_unique<SentryClient>(release, host, projectId, publicKey, setup.transport);
    client->addTag("platform", setup.osName);
    client->addTag("platform_version", setup.osVersion);
    client->addTag("platform_arch", setup.osArchitecture);
    // Used by statements on the transport's worker while the exit waits for it: made now,
    // so that it is destroyed only after that wait.
    util::PathSanitizer::getInstance();
    {
        std::lock_guard<std::mutex> lock(instanceMutex);
        if (instance) return;
        instance = client.release();
    }
}

void SentryClient::finishUploadsAtExit() {
    if (SentryClient* client = currentClient()) client->finishUploads(std::chrono::seconds(2));
}

void SentryClient::finishUploads(std::chrono::milliseconds budget) {
    if (transport) transport->finishUploads(budget);
}

void SentryClient::addTag(const std::string& name, const std::string& value) {
    if (name.empty() || value.empty()) return;
    std::vector<std::string> tag{validUtf8(name), validUtf8(value)};
    std::lock_guard<std::mutex> lock(eventMutex);
    event.tags.push_back(std::move(tag));
}

void SentryClient::addBreadCrumb(details::SentryBreadCrumb&& crumb) {
    crumb.message = filter(crumb.message);
    std::lock_guard<std::mutex> lock(eventMutex);
    event.addBreadCrumb(std::move(crumb));
}

std::string SentryClient::blacklist(const std::string& text) {
    if (text.size() <= 3) return text;
    // Registered valid: the texts it is looked for in are made valid before they are scrubbed.
    std::string entry = validUtf8(text);
    {
        std::lock_guard<std::mutex> lock(blacklistMutex);
        if (std::find(blacklistEntries.begin(), blacklistEntries.end(), entry) != blacklistEntries.end()) return text;
        std::string escaped = replaceAll(entry, "\\", "\\\\");
        const bool hasEscapedForm = escaped != entry;
        blacklistEntries.push_back(std::move(entry));
        if (hasEscapedForm) blacklistEntries.push_back(std::move(escaped));
    }
    LOG(Debug) << "The string '" << text << "' was added to the logging blacklist";
    return text;
}

std::string SentryClient::filter(const std::string& text) const { return scrub(validUtf8(text)); }

std::string SentryClient::scrub(std::string valid) const {
    std::vector<std::string> entries;
    {
        std::lock_guard<std::mutex> lock(blacklistMutex);
        entries = blacklistEntries;
    }
    return filterBlacklistedString(std::move(valid), entries, "...");
}

void SentryClient::captureMessage(const details::Severity& severity, const std::string& text) {
    if (!config.isValid || !transport || backoff.shouldBackoff()) return;

    // Made valid UTF-8 once, so that the JSON writer has nothing to repair: what is
    // scrubbed is what is sent.
    std::string valid = validUtf8(text);
    const std::string culprit = details::culpritOf(valid);
    std::string message = details::messageOf(scrub(std::move(valid)), culprit);
    std::string id = generateId();
    std::string body;
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        event.event_id = std::move(id);
        event.timestamp = secondsSinceEpoch();
        event.culprit = culprit;
        event.message = std::move(message);
        event.level = details::severityToString(severity);
        // The first event registers the report types (serialize) and makes the writer, before
        // registerExitWait below: the writer outlives the wait at exit.
        body = Json::writeString(jsonWriter(), reflection::json::serialize(event));
    }
    transport->send(std::move(body));
    if (currentClient() == this) registerExitWait();
}

// Registered by the first event rather than at initialisation: the exit handlers run in
// reverse order, so this wait runs before the network library's own clean-up, which the
// first upload registered at the latest. A start that sends nothing waits for nothing.
void SentryClient::registerExitWait() {
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(&SentryClient::finishUploadsAtExit); });
}

void SentryClient::captureException(const std::string&) {}

details::SentryMessage SentryClient::eventSnapshot() const {
    std::lock_guard<std::mutex> lock(eventMutex);
    return event;
}

std::vector<std::string> SentryClient::blacklistSnapshot() const {
    std::lock_guard<std::mutex> lock(blacklistMutex);
    return blacklistEntries;
}

void safeAddTag(const std::string& name, const std::string& value) {
    if (SentryClient* client = currentClient()) client->addTag(name, value);
}

std::string safeBlacklist(const std::string& text) {
    if (SentryClient* client = currentClient()) return client->blacklist(text);
    return text;
}

std::string safeFilter(const std::string& text) {
    if (SentryClient* client = currentClient()) return client->filter(text);
    return text;
}

// ---- Statements ---------------------------------------------------------------------------

SentryBreadCrumb::SentryBreadCrumb() { text.setstate(std::ios_base::badbit); }

SentryBreadCrumb::SentryBreadCrumb(Severity severity, std::string_view file, unsigned line, Category category,
                                   const char* type)
    : record(details::severityToString(severity), details::categoryToString(category), type ? type : "default") {
    if (severity == Severity::Debug)
        text.setstate(std::ios_base::badbit);
    else
        writePrefix(text, severity, file, line);
}

SentryBreadCrumb::~SentryBreadCrumb() {
    try {
        if (SentryClient* client = currentClient()) {
            std::string message = finalText();
            if (!message.empty()) {
                record.message = std::move(message);
                client->addBreadCrumb(std::move(record));
            }
        }
    } catch (...) {
        // A statement never fails its caller; a breadcrumb that cannot be made is lost.
    }
}

SentryBreadCrumb& SentryBreadCrumb::operator<<(const velmora::filesystem::path& path) {
    if (path.empty()) return *this;
    const std::string shown = safeFilter(util::PathSanitizer::getInstance().filter(path));
    if (hasLog)
        attachedLog << shown;
    else
        text << shown;
    return *this;
}

SentryLogger::SentryLogger() { text.setstate(std::ios_base::badbit); }

SentryLogger::SentryLogger(Severity severity, std::string_view file, unsigned line) : severity(severity) {
    if (severity == Severity::Debug)
        text.setstate(std::ios_base::badbit);
    else
        writePrefix(text, severity, file, line);
}

SentryLogger::~SentryLogger() {
    try {
        if (SentryClient* client = currentClient()) {
            const std::string message = finalText();
            if (!message.empty()) client->captureMessage(severity, message);
        }
    } catch (...) {
        // A statement never fails its caller; an event that cannot be made is lost.
    }
}

SentryLogger& SentryLogger::operator<<(const velmora::filesystem::path& path) {
    if (hasLog)
        attachedLog << path;
    else if (!path.empty())
        text << util::PathSanitizer::getInstance().filter(path);
    return *this;
}

SentryBreadCrumb logBreadCrumb(Severity severity, std::string_view file, unsigned line, Category category,
                               const char* type) {
    return SentryBreadCrumb(severity, file, line, category, type);
}

SentryLogger logMessage(Severity severity, std::string_view file, unsigned line) {
    return SentryLogger(severity, file, line);
}

// ---- Parse errors -------------------------------------------------------------------------

bool reportParseErrors(reflection::json::ParseRootContext& context, const std::string& documentName,
                       unsigned maxErrorCrumbs) {
    if (!context.hasErrors()) return true;
    bool failed = false;
    for (const reflection::json::ParseContext::Error& error : context.getErrors()) {
        const std::string line = documentName + ": " + error.first + ": " + error.second;
        if (error.second == reflection::json::ParseContext::UNKNOWN_KEY) {
            CRUMB(Warning, parsing) << line;
            continue;
        }
        failed = true;
        if (maxErrorCrumbs > 0) {
            CRUMB(Error, parsing) << line;
            --maxErrorCrumbs;
        } else {
            LOG(Error) << line;
        }
    }
    if (!failed) return true;
    REPORT(Error) << "Failed json parsing";
    return false;
}

}  // namespace sentry
