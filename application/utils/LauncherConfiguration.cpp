// The update decisions of one start: the preferences, the product manifest of the chosen
// channel (with its signature and content digests when releases are signed), one decision
// per component from the version files, and the removal of the version files.
#include "application/utils/LauncherConfiguration.h"

#include <json/reader.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>

#include "application/platform/Platform.h"
#include "ferry/Release.h"
#include "net/NetQueue.h"
#include "net/NetRequest.h"
#include "net/TransferPolicy.h"
#include "sentry/SentryAPI.h"
#include "signing/AcceptedSequences.h"
#include "signing/ReleaseKeys.h"

using velmora::filesystem::base_filesystem;
using velmora::filesystem::file_handle;
using velmora::filesystem::path;
using ferry::SelectionStrategy;

// A breadcrumb of `category` at warning severity whose log line reads as an error.
#define WARNING_CRUMB_LOGGED_AS_ERROR(category)                                                      \
    ::sentry::logBreadCrumb(::sentry::details::Severity::Warning, __FILE__, __LINE__,                  \
                            ::sentry::details::Category::category, "default")                          \
        << LOG(Error)

// An error event whose log line reads as a warning.
#define ERROR_REPORT_LOGGED_AS_WARNING \
    ::sentry::logMessage(::sentry::details::Severity::Error, __FILE__, __LINE__) << LOG(Warning)

namespace {

constexpr const char* kNoClientToken =
    "Failed to get clientToken from configuration, launcher updater will fall back to using stable versions "
    "instead of controlled experiment versions.";

// The exclusive-or of the token's consecutive pairs of hex digits; an odd last digit is
// ignored. A pair that is not hex counts by the digits it starts with.
std::uint32_t clientNumberFromToken(const std::string& token) {
    // Each pair is at most 0xff, so the number stays within 0 to 255. The token "12ab3" gives 0x12
    // ^ 0xab = 0xb9, that is 185; the last digit 3 has no partner and drops out.
    std::uint32_t number = 0;
    for (std::size_t i = 0; i + 1 < token.size(); i += 2) {
        // Starts at 0 for each pair because from_chars leaves the value untouched when no digit
        // comes first: a pair such as "-4" then changes nothing, while "a-" counts as 10.
        unsigned value = 0;
        std::from_chars(token.data() + i, token.data() + i + 2, value, 16);
        number ^= value;
    }
    return number;
}

// An absent value, a value of another type and an unknown name all give the fallback, so a
// misspelt strategy does not make the preferences unreadable.
SelectionStrategy strategyFrom(const Json::Value& value, SelectionStrategy fallback) {
    if (value.isString()) {
        const std::string name = value.asString();
        if (name == "stable_versions") return SelectionStrategy::StableVersions;
        if (name == "snapshots") return SelectionStrategy::Snapshots;
    }
    return fallback;
}

// Failures are logged and go no further: the caller learns nothing of them, and a version file
// that stayed behind still names the installed version.
void invalidateVersionFile(const base_filesystem& fs, const path& folder, const std::string& name) {
    std::error_code ec;
    const path absolute = fs.absolute_path(folder, ec);
    if (ec) {
        CRUMB(Error, update) << "Couldn't find absolute path to " << name << " component: " << ec.message();
        return;
    }
    if (!fs.remove(absolute / ".version", ec)) {
        CRUMB(Error, update) << "Couldn't remove " << name << " component .version: " << ec.message();
    }
}

} // namespace

bool LauncherConfiguration::shouldUpdateLauncher() const {
    return velmora::platform::shouldUseJar() ? updateJavaLauncher : updateLauncher;
}

// Without its version file a component counts as "unknown" in decideComponents, so the next
// decision under normal behaviour is to install it again. The bootstrap's own version file is not
// removed here.
void LauncherConfiguration::invalidateVersions() {
    invalidateVersionFile(filesystem, settings.launcherComponentDir, "launcher");
    invalidateVersionFile(filesystem, settings.javaRuntimeDir, "jre");
}

// Results arrive through the reference parameters, and not all at once: the strategy and the
// client number may be set although ReadFailed comes back, the channel only together with ReadOk.
// FileAbsent leaves all three as they were. readPreferences depends on this when it drops or keeps
// values.
PreferencesRead LauncherConfiguration::readUpdatePreferences(const base_filesystem& fs, const path& file,
                                                             bool isLauncherProfiles, SelectionStrategy& strategy,
                                                             std::uint32_t& clientNumber, std::string& channel) {
    std::error_code ec;
    if (!fs.exists(file, ec)) return ec ? PreferencesRead::ReadFailed : PreferencesRead::FileAbsent;

    // Anything but a regular file (a folder of that name) has no size, and a file above the
    // limit is not read at all.
    velmora::filesystem::whole_file_step failed = velmora::filesystem::whole_file_step::size;
    const std::optional<std::string> text = fs.read_whole_file(file, maxPreferencesSize, ec, &failed);
    // A profiles file that cannot be sized or opened fails without a line. A file read whole
    // is used even when closing it failed.
    const bool sizedAndOpened = failed != velmora::filesystem::whole_file_step::size &&
                                failed != velmora::filesystem::whole_file_step::open;
    if (ec && (sizedAndOpened || !isLauncherProfiles))
        WARNING_CRUMB_LOGGED_AS_ERROR(update) << settings::preferenceFileFailure(failed) << ec.message();
    if (!text) return PreferencesRead::ReadFailed;

    // The JSON library throws when a value cannot be converted or indexed, as for a deviceId that
    // is a string or a root that is an array; the handlers below turn that into ReadFailed.
    try {
        Json::Value root;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        Json::Reader reader(Json::Features::strictMode());
        if (!reader.parse(*text, root, false)) {
            CRUMB(Error, update) << "Failed to parse configuration file: " << reader.getFormattedErrorMessages();
            return PreferencesRead::ReadFailed;
        }
#pragma GCC diagnostic pop

        SelectionStrategy fallback = SelectionStrategy::StableVersions;
        if (isLauncherProfiles) {
            // Looking up a missing member of this non-const root adds a null one, whose string is
            // empty, so a missing, a null and an empty token take the same branch.
            const std::string token = root["clientToken"].asString();
            if (!token.empty()) {
                clientNumber = clientNumberFromToken(token);
                fallback = SelectionStrategy::ControlledExperiment;
            } else {
                CRUMB(Warning, update) << kNoClientToken;
            }
        } else {
            const Json::Value& deviceId = root["deviceId"];
            if (deviceId.isNull()) {
                CRUMB(Warning, update) << kNoClientToken;
            } else {
                // Keeps the low 32 bits: a deviceId of 4294967297 (2^32 + 1) becomes client number
                // 1. A negative number or a string throws instead.
                clientNumber = static_cast<std::uint32_t>(deviceId.asLargestUInt());
                fallback = SelectionStrategy::ControlledExperiment;
            }
        }
        strategy = strategyFrom(root["updateStrategy"], fallback);

        const Json::Value& node = isLauncherProfiles ? root["settings"] : root;
        if (node.isObject() && node["channel"].isString()) {
            channel = node["channel"].asString();
            return PreferencesRead::ReadOk;
        }
        // A file without a channel string counts as failed although it was parsed; for the
        // profiles this is what sends readPreferences on to the launcher settings.
        return PreferencesRead::ReadFailed;
    } catch (const Json::RuntimeError& error) {
        CRUMB(Error, update) << "Failed to parse configuration file (RuntimeError): " << error.what();
    } catch (const Json::LogicError& error) {
        CRUMB(Error, update) << "Failed to parse configuration file (LogicError): " << error.what();
    }
    return PreferencesRead::ReadFailed;
}

// Sets `entry` to the chosen release and `decision` to whether it is to be installed. The two are
// separate: under Skip, or when the version is current under Normal, the entry is filled and the
// decision false. Without a component or a suitable release the decision is false and the entry
// stays as it was, even under Force.
void LauncherConfiguration::determineUpdateFor(const std::map<std::string, std::vector<ferry::Release>>& product,
                                               SelectionStrategy strategy, const UpdateBehaviour& behaviour,
                                               std::uint32_t clientNumber, const std::string& componentName,
                                               const std::string& currentVersion, bool& decision,
                                               std::optional<UpdateEntry>& entry, std::optional<path> versionFile) {
    const std::string& name = componentName;
    auto component = product.find(name);
    if (component == product.end()) {
        CRUMB(Warning, update) << "Remote manifest has no " << name << " component.";
        CRUMB(Error, update) << "We cannot update " << name << " because the manifest is not known.";
        decision = false;
        return;
    }
    CRUMB(Info, update) << "Deciding on update with strategy " << static_cast<std::int32_t>(strategy)
                        << " and clientID " << clientNumber;
    const ferry::Release* release = ferry::selectSuitableRelease(component->second, strategy, clientNumber);
    if (release == nullptr) {
        CRUMB(Warning, update) << "There is no " << name << " release to change to.";
        CRUMB(Error, update) << "We cannot update " << name << " because the manifest is not known.";
        decision = false;
        return;
    }
    entry = UpdateEntry{release->version.name, release->manifest.url, release->manifest.sha1, std::move(versionFile),
                        release->manifest.size};

    // Names are compared for equality only, not for order: with "120" installed and "118" chosen,
    // the component goes back to 118. A change of channel can therefore lead to a lower version.
    const bool current = release->version.name == currentVersion;
    if (current)
        CRUMB(Info, update) << "Version of " << name << " is current, no action is necessary.";
    else
        CRUMB(Info, update) << "We should change " << name << " from " << currentVersion << " to "
                            << release->version.name;

    switch (behaviour) {
    case UpdateBehaviour::Force:
        CRUMB(Info, update) << name << " update forced";
        decision = true;
        break;
    case UpdateBehaviour::Skip:
        CRUMB(Info, update) << name << " update ignored because of command line options or previous update failure.";
        decision = false;
        break;
    case UpdateBehaviour::Normal:
    default:
        if (current) {
            CRUMB(Info, update) << "Bootstrap is current";
            decision = false;
        } else {
            CRUMB(Info, update) << name << " update is needed.";
            decision = true;
        }
        break;
    }
}

// On failure `version` keeps what the caller put there, so the caller chooses the default first:
// "unknown" for launcher and runtime, the build number for the bootstrap. The text is taken as it
// stands, with no trimming: a file holding "118" and a line feed does not equal the release name
// "118".
void LauncherConfiguration::readComponentVersionFile(const base_filesystem& fs, const path& file,
                                                     std::string& version) {
    std::error_code ec;
    file_handle handle = fs.open_file(file, "rb", ec);
    if (ec) {
        CRUMB(Info, update) << "Error opening: " << file << ", Error message: " << ec.message();
        return;
    }
    std::string text;
    if (!fs.read_file(handle, text, maxVersionSize, ec)) {
        CRUMB(Info, update) << "Error reading component version from: " << file << ", Error message: " << ec.message();
        std::error_code ignored;
        fs.close_file(handle, ignored);
        return;
    }
    std::error_code ignored;
    fs.close_file(handle, ignored);
    version = std::move(text);
}

// --- The decisions around the manifest request -------------------------------------------

namespace {

// SaveToString that ends the transfer (as a failed write) once the body would grow beyond
// `limit` bytes: a server cannot make the start hold an endless reply in memory.
class SaveToBoundedString : public velmora::net::SaveToString {
public:
    SaveToBoundedString(std::string* output, std::uint64_t limit) : SaveToString(output, 0), limit(limit) {}
    int write(velmora::net::NetRequest* request, const char* data, unsigned long length) override {
        // Compared by subtraction, because the sum of both sizes could overflow; the first test
        // keeps limit - length from wrapping below zero. With a limit of 10 and 6 bytes held, 4
        // more are taken (6 > 6 is false) and 5 are refused (6 > 5).
        if (length > limit || output->size() > limit - length) return 1;
        return SaveToString::write(request, data, length);
    }

private:
    std::uint64_t limit;
};

// One GET through the queue, started by the constructor, so that several run at once. No
// retries: a start that cannot reach the service goes on with what is installed. A fetch
// made beside another one to the same server (`beside`) shares its connection where the
// server speaks HTTP/2 (NetRequest::shareConnection).
class DocumentFetch {
public:
    enum class Connection { Own, Beside };
    DocumentFetch(velmora::net::NetQueue& queue, const std::string& url, std::int64_t deadlineMs, std::uint64_t limit,
                  Connection connection = Connection::Own)
        : queue(queue), request(std::make_shared<velmora::net::NetRequest>(url)),
          abandonAt(std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs) + kDeadlineGrace) {
        // A server that trickles (or redirects, or stalls) cannot hold the start for longer.
        request->timeoutMs = deadlineMs;
        request->shareConnection = connection == Connection::Beside;
        request->setHandler(std::make_shared<SaveToBoundedString>(&body, limit));
        done = request->completion.get_future();
        queue.queue_action(request);
    }
    // The handler holds the address of `body`, so the object must stay where it was built; without
    // copies there are no moves either, and an optional has to emplace it.
    DocumentFetch(const DocumentFetch&) = delete;
    DocumentFetch& operator=(const DocumentFetch&) = delete;
    ~DocumentFetch() {
        // The handler writes into `body`, so the object may not go before the transfer has
        // completed. After wait() this returns at once, as waiting leaves the future valid.
        if (done.valid()) done.wait();
    }

    // The body, or nullopt when the request did not succeed within its deadline.
    std::optional<std::string> wait() {
        // The transfer library ends a transfer at its deadline, within milliseconds; one that
        // waited for a connection that never came up can miss it (until the queue's next
        // pass): it is given up here then.
        if (request->timeoutMs > 0 && done.wait_until(abandonAt) == std::future_status::timeout) queue.abort(*request);
        // Needed after an abort as well: `body` and the response belong to the worker until the
        // completion is signalled. With a deadline of 0 or less there is no abort, and this waits
        // as long as the transfer takes.
        done.wait();
        if (request->response.result != velmora::net::NetResult::Success) return std::nullopt;
        return std::move(body);
    }
    // Why it did not succeed, in a clause for the Error line.
    std::string failure() const {
        // Meaningful only after wait(). An HTTP status other than 200 comes first, so a 404 reads
        // "HTTP 404"; a reply of 200 that broke off on the way gives the transfer's message, and
        // no status and no message give "no answer".
        const velmora::net::NetResponse& response = request->response;
        if (response.httpStatus > 0 && response.httpStatus != 200) return "HTTP " + std::to_string(response.httpStatus);
        if (!response.errorMessage.empty()) return response.errorMessage;
        return "no answer";
    }

private:
    // Gives the transfer library time to end the transfer itself: with a deadline of 5000 ms the
    // fetch is aborted no earlier than 5100 ms after it was built.
    static constexpr std::chrono::milliseconds kDeadlineGrace{100};

    std::string body;  // written by the handler on the queue's worker until `done`
    velmora::net::NetQueue& queue;
    std::shared_ptr<velmora::net::NetRequest> request;
    std::chrono::steady_clock::time_point abandonAt;  // the deadline and its grace
    std::future<void> done;
};

std::chrono::sys_seconds now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// The Error line and error event of a refused signed release.
void reportRefusal(const std::string& what, const std::string& url) {
    REPORT(Error) << "Signed release refused, nothing is updated: " << what << " (" << url << ")";
}

// The update preferences of the work folder `workDir`: the launcher profiles, and the
// launcher settings where the profiles name no channel (or cannot be read: then their
// values are dropped).
UpdatePreferences readPreferences(const velmora::filesystem::base_filesystem& fs, const path& workDir) {
    UpdatePreferences preferences;
    const path profiles = workDir / "launcher_profiles.json";
    CRUMB(Info, update) << "Using update preferences at path: " << profiles;
    PreferencesRead read = LauncherConfiguration::readUpdatePreferences(
        fs, profiles, true, preferences.strategy, preferences.clientNumber, preferences.channel);
    if (read == PreferencesRead::ReadOk) return preferences;
    if (read == PreferencesRead::ReadFailed) {
        CRUMB(Info, update) << "Failed to read update preferences from " << profiles;
        // A failed read may already have stored a strategy and a client number, as when the
        // profiles hold a clientToken but no channel. Without the reset they would mix with the
        // values of the launcher settings. An absent file stored nothing, so it needs no reset.
        preferences = UpdatePreferences{};
    }
    const path launcherSettings = workDir / "launcher_settings.json";
    CRUMB(Info, update) << "Using update preferences at path: " << launcherSettings;
    // An absent file is no error: the defaults stand. After a failed read the values stored so far
    // are kept, so settings with a deviceId but neither strategy nor channel still give the
    // experiment strategy, on the default channel.
    if (LauncherConfiguration::readUpdatePreferences(fs, launcherSettings, false, preferences.strategy,
                                                     preferences.clientNumber,
                                                     preferences.channel) == PreferencesRead::ReadFailed)
        ERROR_REPORT_LOGGED_AS_WARNING << "Failed to read update preferences.";
    return preferences;
}

} // namespace

// Checks the signature document against the manifest's bytes and returns the statement it makes,
// which pinIfSigned later needs for the digests. Nullopt means refused, with the reason in
// signatureRefusal and already reported. `document` is empty when it could not be fetched, and
// `documentFailure` then says why.
std::optional<signing::ReleaseStatement> LauncherConfiguration::acceptSignedRelease(
    const std::string& url, const std::string& manifest, const std::optional<std::string>& document,
    const std::string& documentFailure, const std::vector<signing::PublicKey>& keys, const std::string& channel) {
    const path record = settings.workDir / signing::kAcceptedSequencesFileName;
    std::error_code ec;
    const std::optional<std::uint64_t> highest = signing::readAcceptedSequence(filesystem, record, url, ec);
    if (ec)
        CRUMB(Warning, update) << "The record of accepted signed releases " << record << " is damaged (" << ec.message()
                               << "); it is read as if nothing was accepted before.";
    const signing::SignatureExpectation expectation{channel, signing::manifestFileName(url), keys, now(), highest};
    signing::SignatureVerdict verdict =
        signing::verifySignatureDocument(document ? std::optional<std::string_view>(*document) : std::nullopt,
                                         manifest, expectation);
    if (!verdict.accepted()) {
        signatureRefusal = verdict.check;
        // The check sees only that there is no document; the fetch knows the cause, such as "HTTP
        // 404".
        if (verdict.check == signing::SignatureCheck::Missing) verdict.detail = documentFailure;
        reportRefusal(verdict.message(), signing::signatureDocumentUrl(url));
        return std::nullopt;
    }
    CRUMB(Info, update) << "Signed release accepted: " << verdict.detail;
    ec.clear();
    // Written only when the number rises: with 7 recorded, a statement of 7 writes nothing and one
    // of 8 records 8. A failed write is a warning, and the release stays accepted. The number is
    // recorded before the content digests are checked, so it does not say that anything was
    // installed.
    if (!highest || *highest < verdict.statement->sequence) {
        if (!signing::recordAcceptedSequence(filesystem, record, url, verdict.statement->sequence, ec))
            CRUMB(Warning, update) << "Could not record the accepted signed release in " << record << ": "
                                   << ec.message();
    }
    return std::move(verdict.statement);
}

// Fetches the content digests, checks them against the signed statement, hands them to the entries
// and requires the manifest of each decided release to be among them. On false the entries may
// already carry digests and the decisions still stand; pinIfSigned then clears both.
bool LauncherConfiguration::pinDecidedReleases(velmora::net::NetQueue& queue, const std::string& url,
                                               const signing::ReleaseStatement& statement, std::int64_t deadlineMs) {
    const std::string digestsUrl = signing::contentDigestsUrl(url);
    DocumentFetch fetch(queue, digestsUrl, deadlineMs, signing::kMaxContentDigestsSize);
    const std::optional<std::string> text = fetch.wait();
    signing::DigestsVerdict verdict =
        signing::verifyContentDigests(text ? std::optional<std::string_view>(*text) : std::nullopt, statement);
    if (!verdict.accepted()) {
        if (!text) verdict.detail += " (" + fetch.failure() + ")";
        signatureRefusal = verdict.check;
        reportRefusal(verdict.message(), digestsUrl);
        return false;
    }
    auto digests = std::make_shared<const signing::ContentDigests>(std::move(*verdict.digests));
    for (std::optional<UpdateEntry>* entry : {&bootstrapEntry, &launcherEntry, &javaLauncherEntry, &javaRuntimeEntry}) {
        if (!*entry) continue;
        (*entry)->digests = digests;
    }
    // Every release decided on must be pinned; the others are not installed by this start.
    const std::pair<const std::optional<UpdateEntry>*, bool> decided[] = {{&bootstrapEntry, updateBootstrap},
                                                                          {&launcherEntry, updateLauncher},
                                                                          {&javaLauncherEntry, updateJavaLauncher},
                                                                          {&javaRuntimeEntry, updateJavaRuntime}};
    for (const auto& [entry, decision] : decided) {
        // Looked up by the SHA-1 of the release manifest. One missing release refuses the whole
        // set: with the core pinned and the runtime not, the core is not installed either.
        if (!decision || !*entry || digests->count((*entry)->manifestSha1)) continue;
        signatureRefusal = signing::SignatureCheck::ReleaseNotPinned;
        reportRefusal(std::string(signing::describe(signing::SignatureCheck::ReleaseNotPinned)) + ": " +
                          (*entry)->manifestUrl + " (SHA-1 " + (*entry)->manifestSha1 + ")",
                      digestsUrl);
        return false;
    }
    CRUMB(Info, update) << "The content digests of the signed release are accepted (" << digests->size()
                        << " release manifests and downloads).";
    return true;
}

// Entries and decisions are cleared together, so that neither is left without the other.
// signatureRefusal is kept, as it tells why nothing is updated.
void LauncherConfiguration::forgetDecisions() {
    bootstrapEntry.reset();
    launcherEntry.reset();
    javaLauncherEntry.reset();
    javaRuntimeEntry.reset();
    updateBootstrap = updateLauncher = updateJavaLauncher = updateJavaRuntime = false;
}

LauncherConfiguration::LauncherConfiguration(velmora::net::NetQueue& queue, Settings& startSettings,
                                             const velmora::filesystem::base_filesystem& fs,
                                             const std::string& defaultManifestUrl)
    : LauncherConfiguration(queue, startSettings, fs, defaultManifestUrl,
                            velmora::net::TransferLimits{}.productManifestMs) {}

// Options not named here, trustedKeys among them, keep their defaults; a caller with release keys
// uses the constructor that takes DecisionOptions.
LauncherConfiguration::LauncherConfiguration(velmora::net::NetQueue& queue, Settings& startSettings,
                                             const velmora::filesystem::base_filesystem& fs,
                                             const std::string& defaultManifestUrl, std::int64_t manifestDeadlineMs)
    : LauncherConfiguration(queue, startSettings, fs,
                            DecisionOptions{.defaultManifestUrl = defaultManifestUrl,
                                            .manifestDeadlineMs = manifestDeadlineMs}) {}

// Does all the work of the decision and blocks while it fetches: preferences, manifest, one
// decision per component, then the digests. Each early return comes before decideComponents, so
// nothing has been decided then.
LauncherConfiguration::LauncherConfiguration(velmora::net::NetQueue& queue, Settings& startSettings,
                                             const velmora::filesystem::base_filesystem& fs,
                                             const DecisionOptions& options)
    : settings(startSettings), filesystem(fs) {
    const std::int64_t manifestDeadlineMs =
        options.manifestDeadlineMs != 0 ? options.manifestDeadlineMs : velmora::net::TransferLimits{}.productManifestMs;
    const UpdatePreferences preferences = readPreferences(fs, settings.workDir);

    std::string url = options.defaultManifestUrl;
    // The default URL is the one of the "release" channel; another channel's URL is derived from
    // it.
    if (preferences.channel != "release")
        url = ferry::getManifestUrlForChannel("launcher", options.defaultManifestUrl, preferences.channel);
    std::cout << url << std::endl;

    std::optional<FetchedManifest> fetched =
        fetchProductManifest(queue, url, manifestDeadlineMs, options.trustedKeys, preferences.channel);
    if (!fetched) return;
    // With trusted keys the body has passed the signature check before it is parsed here.
    const ferry::product product = ferry::product::fromFerryManifestContents(fetched->body);
    if (!product.manifest) {
        REPORT(Error) << "Launcher manifest was not valid while checking for updates.";
        return;
    }
    decideComponents(*product.manifest, preferences);
    // After the decisions, because the digests are fetched only when something is to be installed,
    // and only decided releases have to be pinned.
    pinIfSigned(queue, url, fetched->statement, manifestDeadlineMs);
}

std::optional<LauncherConfiguration::FetchedManifest> LauncherConfiguration::fetchProductManifest(
    velmora::net::NetQueue& queue, const std::string& url, std::int64_t deadlineMs, const std::string& trustedKeys,
    const std::string& channel) {
    // With trusted keys, the signature document is fetched at the same time, over the
    // manifest's connection where the server speaks HTTP/2: no second TLS handshake.
    std::string keysProblem;
    const std::optional<std::vector<signing::PublicKey>> keys = signing::parseTrustedKeys(trustedKeys, keysProblem);
    // Keys that cannot be read (nullopt) count as checked, unlike an empty list: a damaged key
    // setting leads to a refusal below, not to updates without a check.
    const bool checked = !keys || !keys->empty();
    // Both fetches are started before either is waited for, so their deadlines run side by side
    // and do not add up.
    DocumentFetch manifestFetch(queue, url, deadlineMs, maxManifestSize);
    std::optional<DocumentFetch> signatureFetch;
    if (checked)
        signatureFetch.emplace(queue, signing::signatureDocumentUrl(url), deadlineMs,
                               signing::kMaxSignatureDocumentSize, DocumentFetch::Connection::Beside);
    std::optional<std::string> body = manifestFetch.wait();
    const std::optional<std::string> signature = signatureFetch ? signatureFetch->wait() : std::nullopt;
    // A manifest that did not arrive is no refusal: signatureRefusal is not set here, even when
    // the signature is missing too.
    if (!body) {
        REPORT(Error) << "Could not get manifest from ferry backend.";
        return std::nullopt;
    }
    if (!keys) {
        signatureRefusal = signing::SignatureCheck::UntrustedKey;
        reportRefusal("the build's trusted release keys cannot be read: " + keysProblem, url);
        return std::nullopt;
    }
    FetchedManifest fetched;
    if (checked) {
        fetched.statement = acceptSignedRelease(url, *body, signature, signatureFetch->failure(), *keys, channel);
        if (!fetched.statement) return std::nullopt;
    }
    fetched.body = std::move(*body);
    return fetched;
}

// Compares the installed versions of bootstrap, launcher and Java runtime, in this order, with the
// manifest. The decisions are independent: a component missing from the manifest does not keep the
// others from being updated.
void LauncherConfiguration::decideComponents(const ferry::ProductManifest& manifest,
                                             const UpdatePreferences& preferences) {
    const base_filesystem& fs = filesystem;
    const SelectionStrategy strategy = preferences.strategy;
    const std::uint32_t clientNumber = preferences.clientNumber;
    const UpdateBehaviour behaviour = settings.updateBehaviour;

    std::error_code ec;
    // A launcher folder that cannot be resolved leaves the empty path: its version files are
    // then looked for in the current directory.
    const path launcherDir = fs.absolute_path(settings.launcherComponentDir, ec);

    std::string bootstrapVersion = BootstrapBuildConfig.version;
    std::optional<path> bootstrapVersionFile;
    if (velmora::platform::isLinux()) {
        bootstrapVersionFile = launcherDir / "bootstrap.version";
        readComponentVersionFile(fs, *bootstrapVersionFile, bootstrapVersion);
    }
    determineUpdateFor(manifest, strategy, behaviour, clientNumber, "launcher-bootstrap", bootstrapVersion,
                       updateBootstrap, bootstrapEntry, bootstrapVersionFile);

    const path launcherVersionFile = launcherDir / ".version";
    // A missing version file leaves "unknown", which matches no release unless one bears that
    // name, so under normal behaviour the launcher is installed.
    std::string launcherVersion = "unknown";
    readComponentVersionFile(fs, launcherVersionFile, launcherVersion);
    if (velmora::platform::shouldUseJar()) {
        determineUpdateFor(manifest, strategy, behaviour, clientNumber, "launcher-java", launcherVersion,
                           updateJavaLauncher, javaLauncherEntry, launcherVersionFile);
    } else {
        const char* core = velmora::platform::shouldUseOriginalCEF() ? "launcher-core" : "launcher-core-v2";
        determineUpdateFor(manifest, strategy, behaviour, clientNumber, core, launcherVersion, updateLauncher,
                           launcherEntry, launcherVersionFile);
    }

    // Clears an error left by the launcher folder, so that it cannot be taken for one of the
    // runtime folder.
    ec.clear();
    const path runtimeDir = fs.absolute_path(settings.javaRuntimeDir, ec);
    // Unlike the launcher, a runtime folder that cannot be resolved gets no decision:
    // updateJavaRuntime and its entry stay as they were.
    if (!ec) {
        const path runtimeVersionFile = runtimeDir / ".version";
        std::string runtimeVersion = "unknown";
        readComponentVersionFile(fs, runtimeVersionFile, runtimeVersion);
        determineUpdateFor(manifest, strategy, behaviour, clientNumber, settings.jreComponentName, runtimeVersion,
                           updateJavaRuntime, javaRuntimeEntry, runtimeVersionFile);
    }
}

void LauncherConfiguration::pinIfSigned(velmora::net::NetQueue& queue, const std::string& url,
                                        const std::optional<signing::ReleaseStatement>& statement,
                                        std::int64_t deadlineMs) {
    const bool anything = updateBootstrap || updateLauncher || updateJavaLauncher || updateJavaRuntime;
    if (!statement || !anything) return;
    // All or nothing: one release that is not pinned, or digests that cannot be fetched, cancel
    // the other updates as well.
    if (!pinDecidedReleases(queue, url, *statement, deadlineMs)) forgetDecisions();
}
