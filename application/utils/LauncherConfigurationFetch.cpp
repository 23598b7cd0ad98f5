// The update decisions of one start: preferences, the product manifest of the chosen
// channel, one decision per component. Kept apart from the pieces it uses, so that the
// run-sequence tests can put scripted decisions in its place at link time.
#include "application/utils/LauncherConfiguration.h"

#include <chrono>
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

using velmora::filesystem::path;
using ferry::SelectionStrategy;

// An error event whose log line reads as a warning.
#define ERROR_REPORT_LOGGED_AS_WARNING \
    ::sentry::logMessage(::sentry::details::Severity::Error, __FILE__, __LINE__) << LOG(Warning)

namespace {

// SaveToString that ends the transfer (as a failed write) once the body would grow beyond
// `limit` bytes: a server cannot make the start hold an endless reply in memory.
class SaveToBoundedString : public velmora::net::SaveToString {
public:
    // The base class appends to `output`; this class keeps its own view of the same string,
    // because the check in write() compares the size reached so far.
    SaveToBoundedString(std::string* output, std::uint64_t limit) : SaveToString(output, 0), limit(limit) {}
    int write(velmora::net::NetRequest* request, const char* data, unsigned long length) override {
        // `length > limit` is tested first because the subtraction is unsigned: without it, a
        // chunk larger than the limit would wrap `limit - length` to a huge value and pass. With a
        // limit of 100 and 90 bytes held, a chunk of 10 is taken (90 > 90 is false) and one of 11
        // is refused (90 > 89). A body of exactly `limit` bytes is therefore accepted.
        if (length > limit || output->size() > limit - length) return 1;
        return SaveToString::write(request, data, length);
    }

private:
    std::uint64_t limit;
};

// One GET through the queue, started by the constructor, so that several run at once. No
// retries: a start that cannot reach the service goes on with what is installed.
class DocumentFetch {
public:
    DocumentFetch(velmora::net::NetQueue& queue, const std::string& url, std::int64_t deadlineMs, std::uint64_t limit)
        : request(std::make_shared<velmora::net::NetRequest>(url)) {
        // A server that trickles (or redirects, or stalls) cannot hold the start for longer.
        request->timeoutMs = deadlineMs;
        // The handler keeps a raw pointer to `body`, so this object has to stay at its address,
        // and alive, until the request has completed.
        request->setHandler(std::make_shared<SaveToBoundedString>(&body, limit));
        // The future is taken before the request is queued; after queue_action the worker may
        // already be running or completing it.
        done = request->completion.get_future();
        queue.queue_action(request);
    }
    // A copy would leave the handler writing into the first object's `body`. Deleting the copy
    // operations also suppresses the implicit moves, which is why an optional fetch is built in
    // place with emplace.
    DocumentFetch(const DocumentFetch&) = delete;
    DocumentFetch& operator=(const DocumentFetch&) = delete;
    // Blocks until the request has completed, since the worker may still be writing into `body`.
    // This covers paths that leave a scope without calling wait(), such as an exception thrown
    // while a second fetch is being set up. After wait() the future is still valid and this
    // returns at once.
    ~DocumentFetch() {
        if (done.valid()) done.wait();
    }

    // The body, or nullopt when the request did not succeed within its deadline.
    std::optional<std::string> wait() {
        done.wait();
        if (request->response.result != velmora::net::NetResult::Success) return std::nullopt;
        // The body is moved out, so call wait() once: a second call would again report success,
        // but without the text.
        return std::move(body);
    }
    // Why it did not succeed, in a clause for the Error line.
    std::string failure() const {
        // Call this after wait(), because the worker fills in the response. A status other than
        // 200 takes precedence over the error text, so a 404 reads "HTTP 404", while a transfer
        // that broke off after a 200 gives its error message. It does not test for success, so the
        // text means something only when wait() returned nullopt.
        const velmora::net::NetResponse& response = request->response;
        if (response.httpStatus > 0 && response.httpStatus != 200) return "HTTP " + std::to_string(response.httpStatus);
        if (!response.errorMessage.empty()) return response.errorMessage;
        return "no answer";
    }

private:
    // Declared first and so destroyed last, after the request whose handler points to it.
    std::string body;  // written by the handler on the queue's worker until `done`
    std::shared_ptr<velmora::net::NetRequest> request;
    std::future<void> done;
};

// Rounded down to whole seconds, the resolution in which the signature check takes the current
// time.
std::chrono::sys_seconds now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// The Error line and error event of a refused signed release.
void reportRefusal(const std::string& what, const std::string& url) {
    REPORT(Error) << "Signed release refused, nothing is updated: " << what << " (" << url << ")";
}

} // namespace

// Works in three steps: read the highest sequence recorded for this URL, verify the document
// against it and the other expectations, then record the new sequence. The record is written here,
// before the content digests are looked at, so a later refusal in pinDecidedReleases leaves the
// sequence recorded; the next start can still accept the same document, as an equal sequence
// passes.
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
    // A document that could not be fetched is passed on as nullopt instead of being handled here,
    // so that its absence becomes a verdict like any other refusal.
    signing::SignatureVerdict verdict =
        signing::verifySignatureDocument(document ? std::optional<std::string_view>(*document) : std::nullopt,
                                         manifest, expectation);
    if (!verdict.accepted()) {
        signatureRefusal = verdict.check;
        // For a missing document the verifier cannot know the cause, so the transfer's own failure
        // text takes the place of its detail.
        if (verdict.check == signing::SignatureCheck::Missing) verdict.detail = documentFailure;
        reportRefusal(verdict.message(), signing::signatureDocumentUrl(url));
        return std::nullopt;
    }
    CRUMB(Info, update) << "Signed release accepted: " << verdict.detail;
    // An error left from reading a damaged record must not show up in the message about writing
    // it.
    ec.clear();
    // Written when nothing is recorded yet or the sequence has risen: with 7 on record, 8 is
    // written and another 7 leaves the file untouched. A failed write is only logged and the
    // release stays accepted; the next start then compares with whatever the record still holds.
    if (!highest || *highest < verdict.statement->sequence) {
        if (!signing::recordAcceptedSequence(filesystem, record, url, verdict.statement->sequence, ec))
            CRUMB(Warning, update) << "Could not record the accepted signed release in " << record << ": "
                                   << ec.message();
    }
    return std::move(verdict.statement);
}

// Runs after the decisions, since it needs to know which releases were chosen. It may return false
// with digests already attached to the entries, so the caller has to drop the decisions on false,
// as pinIfSigned does.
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
    // One immutable table shared by all entries, which keeps it alive for as long as an entry or a
    // copy of it exists.
    auto digests = std::make_shared<const signing::ContentDigests>(std::move(*verdict.digests));
    // Entries whose decision is false get the digests too, because an entry is set whenever a
    // release was selected, even if it is not to be installed now.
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
        // The table is keyed by SHA-1, so the release manifest's own SHA-1 from the product
        // manifest is looked up. One decided release without a digest refuses the whole update,
        // including components that are pinned.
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

// Entries and flags are cleared together, so no caller finds an entry of a refused release.
// signatureRefusal is left as it is, to tell afterwards why nothing was decided.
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

// `trustedKeys` is not named here and so keeps its default, the build's keys: this overload checks
// signatures just as the others do. A deadline of 0 selects the production one.
LauncherConfiguration::LauncherConfiguration(velmora::net::NetQueue& queue, Settings& startSettings,
                                             const velmora::filesystem::base_filesystem& fs,
                                             const std::string& defaultManifestUrl, std::int64_t manifestDeadlineMs)
    : LauncherConfiguration(queue, startSettings, fs,
                            DecisionOptions{.defaultManifestUrl = defaultManifestUrl,
                                            .manifestDeadlineMs = manifestDeadlineMs}) {}

// Each early return below leaves the entries unset and the flags false, their initial values,
// which callers read as "nothing to update". The order matters: preferences give the channel, the
// channel gives the URL, and the signature is accepted before the manifest is parsed.
LauncherConfiguration::LauncherConfiguration(velmora::net::NetQueue& queue, Settings& startSettings,
                                             const velmora::filesystem::base_filesystem& fs,
                                             const DecisionOptions& options)
    : settings(startSettings), filesystem(fs) {
    const std::string& defaultManifestUrl = options.defaultManifestUrl;
    const std::int64_t manifestDeadlineMs =
        options.manifestDeadlineMs != 0 ? options.manifestDeadlineMs : velmora::net::TransferLimits{}.productManifestMs;
    SelectionStrategy strategy = SelectionStrategy::StableVersions;
    std::uint32_t clientNumber = 0;
    std::string channel = "release";

    const path profiles = settings.workDir / "launcher_profiles.json";
    CRUMB(Info, update) << "Using update preferences at path: " << profiles;
    PreferencesRead read = readUpdatePreferences(fs, profiles, true, strategy, clientNumber, channel);
    if (read != PreferencesRead::ReadOk) {
        if (read == PreferencesRead::ReadFailed) {
            CRUMB(Info, update) << "Failed to read update preferences from " << profiles;
            // A failed read may have set some of the values already. They go back to the defaults
            // so that the second file does not build on half of the first; an absent file changed
            // nothing and needs no reset.
            strategy = SelectionStrategy::StableVersions;
            clientNumber = 0;
            channel = "release";
        }
        const path launcherSettings = settings.workDir / "launcher_settings.json";
        CRUMB(Info, update) << "Using update preferences at path: " << launcherSettings;
        if (readUpdatePreferences(fs, launcherSettings, false, strategy, clientNumber, channel) ==
            PreferencesRead::ReadFailed)
            ERROR_REPORT_LOGGED_AS_WARNING << "Failed to read update preferences.";
    }

    std::string url = defaultManifestUrl;
    if (channel != "release") url = ferry::getManifestUrlForChannel("launcher", defaultManifestUrl, channel);
    std::cout << url << std::endl;

    // With trusted keys, the signature document is fetched at the same time.
    std::string keysProblem;
    // Three outcomes: nullopt for text that is not a key list, an empty list when releases are not
    // checked, and otherwise the keys to check against.
    const std::optional<std::vector<signing::PublicKey>> keys =
        signing::parseTrustedKeys(options.trustedKeys, keysProblem);
    // Unreadable keys count as checked, so a broken key setting leads to a refusal further down
    // and not to an unchecked update.
    const bool checked = !keys || !keys->empty();
    DocumentFetch manifestFetch(queue, url, manifestDeadlineMs, maxManifestSize);
    std::optional<DocumentFetch> signatureFetch;
    if (checked)
        signatureFetch.emplace(queue, signing::signatureDocumentUrl(url), manifestDeadlineMs,
                               signing::kMaxSignatureDocumentSize);
    // Both requests are under way before the first wait, so the start is held for about the longer
    // of the two and not for their sum.
    std::optional<std::string> body = manifestFetch.wait();
    const std::optional<std::string> signature = signatureFetch ? signatureFetch->wait() : std::nullopt;
    if (!body) {
        REPORT(Error) << "Could not get manifest from ferry backend.";
        return;
    }
    std::optional<signing::ReleaseStatement> statement;
    // Has to come before the signature check, which dereferences `keys`.
    if (!keys) {
        signatureRefusal = signing::SignatureCheck::UntrustedKey;
        reportRefusal("the build's trusted release keys cannot be read: " + keysProblem, url);
        return;
    }
    if (checked) {
        // The signature covers the raw bytes, so they are verified before anything is parsed from
        // them. The failure text is passed along even when the fetch succeeded; it is used only if
        // the document turns out to be missing.
        statement = acceptSignedRelease(url, *body, signature, signatureFetch->failure(), *keys, channel);
        if (!statement) return;
    }
    const ferry::product product = ferry::product::fromFerryManifestContents(*body);
    if (!product.manifest) {
        REPORT(Error) << "Launcher manifest was not valid while checking for updates.";
        return;
    }
    // Refers into `product`, which therefore has to outlive the decisions below.
    const ferry::ProductManifest& manifest = *product.manifest;
    const UpdateBehaviour behaviour = settings.updateBehaviour;

    std::error_code ec;
    // A launcher folder that cannot be resolved leaves the empty path: its version files are
    // then looked for in the current directory.
    const path launcherDir = fs.absolute_path(settings.launcherComponentDir, ec);

    std::string bootstrapVersion = BootstrapBuildConfig.version;
    // Stays unset on platforms other than Linux: the build's own version is compared there, and a
    // bootstrap update records nothing.
    std::optional<path> bootstrapVersionFile;
    if (velmora::platform::isLinux()) {
        bootstrapVersionFile = launcherDir / "bootstrap.version";
        readComponentVersionFile(fs, *bootstrapVersionFile, bootstrapVersion);
    }
    determineUpdateFor(manifest, strategy, behaviour, clientNumber, "launcher-bootstrap", bootstrapVersion,
                       updateBootstrap, bootstrapEntry, bootstrapVersionFile);

    const path launcherVersionFile = launcherDir / ".version";
    std::string launcherVersion = "unknown";
    readComponentVersionFile(fs, launcherVersionFile, launcherVersion);
    // Just one of the two launcher kinds is decided; the other's entry stays unset. Both use the
    // same version file, so after a switch of kind the new one is compared with the version the
    // other recorded.
    if (velmora::platform::shouldUseJar()) {
        determineUpdateFor(manifest, strategy, behaviour, clientNumber, "launcher-java", launcherVersion,
                           updateJavaLauncher, javaLauncherEntry, launcherVersionFile);
    } else {
        const char* core = velmora::platform::shouldUseOriginalCEF() ? "launcher-core" : "launcher-core-v2";
        determineUpdateFor(manifest, strategy, behaviour, clientNumber, core, launcherVersion, updateLauncher,
                           launcherEntry, launcherVersionFile);
    }

    // An error from resolving the launcher folder would otherwise suppress the runtime's decision
    // in the test below.
    ec.clear();
    const path runtimeDir = fs.absolute_path(settings.javaRuntimeDir, ec);
    // Unlike the launcher folder, an unresolved runtime folder skips the component: no entry, no
    // update.
    if (!ec) {
        const path runtimeVersionFile = runtimeDir / ".version";
        std::string runtimeVersion = "unknown";
        readComponentVersionFile(fs, runtimeVersionFile, runtimeVersion);
        determineUpdateFor(manifest, strategy, behaviour, clientNumber, settings.jreComponentName, runtimeVersion,
                           updateJavaRuntime, javaRuntimeEntry, runtimeVersionFile);
    }
    // Comes last because it needs the decisions for all components.
    pinIfSigned(queue, url, statement, manifestDeadlineMs);
}

void LauncherConfiguration::pinIfSigned(velmora::net::NetQueue& queue, const std::string& url,
                                        const std::optional<signing::ReleaseStatement>& statement,
                                        std::int64_t deadlineMs) {
    // Looks at the flags and not at the entries, which are set even for components that are up to
    // date. A start with nothing to install thus saves the request for the digests, and its
    // entries keep null digests.
    const bool anything = updateBootstrap || updateLauncher || updateJavaLauncher || updateJavaRuntime;
    if (!statement || !anything) return;
    if (!pinDecidedReleases(queue, url, *statement, deadlineMs)) forgetDecisions();
}
