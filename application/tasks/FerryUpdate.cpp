#include "application/tasks/FerryUpdate.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "application/tasks/FerryDownload.h"
#include "application/tasks/FerryTransfers.h"
#include "ferry/UpdateSolution.h"
#include "ferry/UpdateSpace.h"
#include "filesystem/posix_filesystem.h"
#include "logging/Log.h"
#include "sentry/SentryAPI.h"
#include "utils/LZMADecoder.h"
#include "utils/AvailableCores.h"
#include "signing/ReleaseVerification.h"

namespace fs_ns = velmora::filesystem;
using fs_ns::path;
using velmora::net::NetQueue;
using velmora::net::NetRequest;
using velmora::net::NetResult;

namespace {

void substituteDefaults(ProgressCallback& progress, StatusCallback& status, CancelledCallback& cancelled) {
    if (!progress) progress = [](double) {};
    if (!status) status = [](const std::string&) {};
    if (!cancelled) cancelled = [] { return false; };
}

// What one call of the engine works with: the caller's filesystem and queue, and its
// callbacks, never empty.
struct EngineCall {
    const fs_ns::base_filesystem& fs;
    NetQueue& queue;
    const ProgressCallback& progress;
    const StatusCallback& status;
    const CancelledCallback& cancelled;
};

// current / total of a transfer, 0 when unknown, at most 1.
double fraction(long long current, long long total) {
    if (total <= 0 || current <= 0) return 0;
    return std::min(1.0, static_cast<double>(current) / static_cast<double>(total));
}

// The Decompress operations by the staged download they read (the first one when several
// read the same download).
std::map<std::string, const ferry::update_operation*> decompressionsBySource(
    const std::vector<ferry::update_operation>& operations) {
    std::map<std::string, const ferry::update_operation*> bySource;
    for (const ferry::update_operation& op : operations)
        if (op.kind == ferry::operation_kind::Decompress) bySource.emplace(op.first_path.toAbstractPath(), &op);
    return bySource;
}

// Decodes LZMA downloads while the other downloads still run, on a few threads: each
// one as soon as it has arrived verified, into <download>.decoded beside it, checked against
// the SHA-1 of the file it stands for. The Decompress operations then copy the decoded file
// instead of decoding on the spot. Only what this object decoded in this call is used: a
// ".decoded" file left in the staging folder by an earlier run is overwritten or ignored.
class PreDecoder {
public:
    // Each decoder maps the dictionary its stream asks for (up to 8 MiB from the publishing
    // tool, which gives small contents small ones), but only the pages the stream writes:
    // min(dictionary, decoded size). Decoders start while what they would map together stays
    // within kDictionaryBudget, so the updater stays below 64 MiB at any tree size (five of
    // the largest dictionaries at once; measured at 1 and 4 times the benchmark tree), and
    // more threads than that decode the many small contents.
    static constexpr std::size_t kDecodeThreads = 8;
    static constexpr std::uint64_t kDictionaryBudget = 40ull << 20;

    // One job for each LZMA download that a Decompress operation reads; `downloads` holds
    // one record per download of `solution`, `weights` as downloadWeights gives them.
    PreDecoder(const fs_ns::base_filesystem& fs, Downloads& downloads, const ferry::update_solution& solution,
               const std::vector<std::uint64_t>& weights)
        : fs_(fs), downloads_(downloads) {
        const std::vector<ferry::download_operation>& operations = solution.downloads;
        const auto decompressions = decompressionsBySource(solution.operations);
        for (std::size_t k = 0; k < operations.size(); ++k) {
            if (operations[k].compression != ferry::CompressionType::Lzma) continue;
            auto found = decompressions.find(operations[k].target.toAbstractPath());
            if (found == decompressions.end()) continue;
            jobs_.push_back({k, operations[k].target, decodedName(operations[k].target), found->second->sha1,
                             found->second->size});
        }
        // In the order the downloads are queued: the most work first.
        std::stable_sort(jobs_.begin(), jobs_.end(),
                         [&weights](const Job& a, const Job& b) { return weights[a.record] > weights[b.record]; });
    }
    ~PreDecoder() {
        // The workers wait on downloads and on the budget: make them all complete first.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_.store(true);
        }
        budgetFreed_.notify_all();
        downloads_.abortAndWait();
        for (std::thread& worker : workers_) worker.join();
    }
    PreDecoder(const PreDecoder&) = delete;
    PreDecoder& operator=(const PreDecoder&) = delete;

    // Starts the workers; the downloads' completion futures must exist by now.
    void start() {
        const std::size_t threads =
            std::min<std::size_t>(jobs_.size(), util::threadsWithinCores(kDecodeThreads));
        for (std::size_t t = 0; t < threads; ++t) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // the Decompress operations decode what no worker did
            }
        }
    }
    // Waits until every job is done; afterwards decoded() may be asked.
    void finish() {
        for (std::thread& worker : workers_) worker.join();
        workers_.clear();
    }
    // The decoded file for a Decompress operation's source, when this call made one.
    const path* decoded(const path& download) const {
        auto found = done_.find(download.toAbstractPath());
        return found == done_.end() ? nullptr : &found->second;
    }

private:
    struct Job {
        std::size_t record;
        path download;
        path decoded;
        std::string sha1;
        std::uint64_t size;
    };

    static path decodedName(const path& download) {
        return path::fromAbstractPath(download.toAbstractPath() + ".decoded");
    }

    // What decoding the staged download maps: the part of its dictionary the decoded bytes
    // fill, and the decoder's own buffers. A header that cannot be read costs the largest
    // dictionary a stream may ask for (the decoder then fails on it anyway).
    std::uint64_t memoryFor(const Job& job) const {
        constexpr std::uint64_t kDecoderBuffers = 256 << 10;
        std::uint64_t dictionary = LZMADecoder::maxDictionarySize;
        std::error_code ec;
        fs_ns::file_handle in = fs_.open_file(job.download, "rb", ec);
        if (in.file != nullptr) {
            char header[LZMADecoder::headerSize];
            std::size_t got = 0;
            if (fs_.read_into(in, header, sizeof header, got, ec))
                dictionary = LZMADecoder::dictionarySize(std::string_view(header, got)).value_or(dictionary);
            fs_.close_file(in, ec);
        }
        return std::min<std::uint64_t>(dictionary, job.size) + kDecoderBuffers;
    }

    void work() {
        for (;;) {
            const std::size_t k = next_.fetch_add(1);
            if (k >= jobs_.size() || stop_.load()) return;
            const Job& job = jobs_[k];
            std::shared_future<void> done = downloads_.records[job.record].done;
            done.wait();
            if (stop_.load()) return;
            if (downloads_.records[job.record].request->response.result != NetResult::Success) continue;
            const std::uint64_t memory = memoryFor(job);
            {
                std::unique_lock<std::mutex> lock(mutex_);
                budgetFreed_.wait(lock, [&] {
                    return stop_.load() || mapped_ == 0 || mapped_ + memory <= kDictionaryBudget;
                });
                if (stop_.load()) return;
                mapped_ += memory;
            }
            std::string digest;
            std::error_code ec = decompressFile(fs_, job.download, job.decoded, job.size, &digest);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                mapped_ -= memory;
                if (!ec && digest == job.sha1)
                    done_.emplace(job.download.toAbstractPath(), job.decoded);
            }
            budgetFreed_.notify_all();
            if (ec || digest != job.sha1) {
                std::error_code ignored;
                fs_.remove(job.decoded, ignored);
            }
        }
    }

    const fs_ns::base_filesystem& fs_;
    Downloads& downloads_;
    std::vector<Job> jobs_;
    std::vector<std::thread> workers_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable budgetFreed_;
    std::uint64_t mapped_ = 0;          // what the running decoders map; under mutex_
    std::map<std::string, path> done_;  // written by the workers; read after finish()
};

// How long each download keeps the update busy, in bytes: its own size, or for an LZMA copy
// that a Decompress operation reads, the decoded size when that is larger (decoding is slower
// than a transfer: a small copy of a large file is the longest job of all).
std::vector<std::uint64_t> downloadWeights(const ferry::update_solution& solution) {
    const auto decompressions = decompressionsBySource(solution.operations);
    std::vector<std::uint64_t> weights;
    weights.reserve(solution.downloads.size());
    for (const ferry::download_operation& operation : solution.downloads) {
        std::uint64_t weight = operation.size;
        if (operation.compression == ferry::CompressionType::Lzma) {
            auto found = decompressions.find(operation.target.toAbstractPath());
            if (found != decompressions.end()) weight = std::max(weight, found->second->size);
        }
        weights.push_back(weight);
    }
    return weights;
}

// True when the folder that will hold `destination` resolves inside `target`: a symbolic
// link standing where a folder belongs must not carry a write elsewhere.
bool parentInsideTarget(const fs_ns::base_filesystem& fs, const path& target, const path& destination,
                        std::error_code& ec) {
    const bool inside = fs.is_in_subtree(target, destination.parent_path(), ec);
    if (ec) return false;
    if (!inside) {
        LOG(Warning) << "Refusing to write " << destination << ": its folder lies outside " << target;
        ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    }
    return inside;
}

// What the apply step knows beyond one operation: the contents decoded in advance, and which
// staged files only one operation reads (those are moved into place instead of copied; the
// staging folder goes afterwards anyway).
struct ApplyContext {
    const PreDecoder* preDecoded = nullptr;
    std::map<std::string, int> readers;  // staged file -> operations reading it

    bool singleReader(const path& staged) const {
        auto found = readers.find(staged.toAbstractPath());
        return found != readers.end() && found->second == 1;
    }
};

// Puts the staged file `from` at `to` with the execute bits as asked: by a rename when
// nothing else reads `from` (falling back to a copy when the rename fails, as across
// filesystems), else by copy_file. Either way the file arrives whole and with its execute
// bits, renamed over whatever stood at `to`.
void placeFile(const fs_ns::base_filesystem& fs, const path& from, const path& to, bool executable, bool move,
               std::error_code& ec) {
    if (move && fs.set_executable(from, executable, ec) && fs.rename(from, to, ec) && !ec) return;
    ec.clear();
    fs.copy_file(from, to, executable, ec);
}

// Applies one operation; false with ec set on failure.
bool applyOperation(const fs_ns::base_filesystem& fs, const path& target, const ferry::update_operation& op,
                    const ApplyContext& context, std::error_code& ec) {
    using ferry::operation_kind;
    const bool executable = op.permissions == ferry::permissions::executable;
    const path destination = target / op.second_path;
    ec.clear();
    switch (op.kind) {
    case operation_kind::CopyFile:
        LOG(Info) << "CopyFile(" << op.first_path << ", " << destination << (executable ? ", executable" : "") << ")";
        if (!parentInsideTarget(fs, target, destination, ec)) return false;
        placeFile(fs, op.first_path, destination, executable, context.singleReader(op.first_path), ec);
        break;
    case operation_kind::DeleteFile:
        LOG(Info) << "DeleteFile(" << destination << ")";
        if (!parentInsideTarget(fs, target, destination, ec)) return false;
        fs.remove(destination, ec);
        break;
    case operation_kind::Mklink: {
        const path link = target / op.first_path;
        LOG(Info) << "Mklink(" << link << ", " << op.second_path << ")";
        if (!parentInsideTarget(fs, target, link, ec)) return false;
        fs.symlink(link, op.second_path, ec);
        break;
    }
    case operation_kind::Mkdir:
        LOG(Info) << "Mkdir(" << destination << ")";
        if (!parentInsideTarget(fs, target, destination, ec)) return false;
        fs.mkdir(destination, ec);
        break;
    case operation_kind::Rmdir:
        LOG(Info) << "Rmdir(" << destination << ")";
        if (!parentInsideTarget(fs, target, destination, ec)) return false;
        fs.rmdir(destination, ec);
        break;
    case operation_kind::SetPermissions:
        LOG(Info) << "SetPermissions(" << destination << ", " << (executable ? "executable" : "not executable") << ")";
        if (!parentInsideTarget(fs, target, destination, ec)) return false;
        fs.set_executable(destination, executable, ec);
        break;
    case operation_kind::Decompress:
        LOG(Info) << "Decompress(" << op.first_path << ", " << destination << (executable ? ", executable" : "") << ")";
        if (!parentInsideTarget(fs, target, destination, ec)) return false;
        if (const path* decoded = context.preDecoded ? context.preDecoded->decoded(op.first_path) : nullptr) {
            placeFile(fs, *decoded, destination, executable, context.singleReader(op.first_path), ec);
            break;
        }
        {
            std::string digest;
            ec = decompressFile(fs, op.first_path, destination, op.size, &digest);
            // A stream that decodes to other bytes than the file's is a broken release.
            if (!ec && digest != op.sha1) {
                std::error_code ignored;
                fs.remove(destination, ignored);
                ec = std::make_error_code(std::errc::bad_message);
            }
        }
        if (!ec) fs.set_executable(destination, executable, ec);
        break;
    default:
        return false;
    }
    return !ec;
}

bool producesFile(ferry::operation_kind kind) {
    return kind == ferry::operation_kind::CopyFile || kind == ferry::operation_kind::Decompress;
}

// The overall progress after operation i of n.
double applyProgress(std::size_t i, std::size_t n) {
    return 85 + 15.0 * static_cast<double>(i) / static_cast<double>(n);
}

// Operation i of n has been applied: the amount (i + 1 of n), then the percentage.
void reportApplied(const ProgressCallback& progress, const AmountCallback& amount, std::size_t i, std::size_t n) {
    if (amount) amount({ProgressPhase::Applying, i + 1, n});
    progress(applyProgress(i, n));
}

struct ParallelFailure {
    std::size_t index;      // the first operation that failed, `end` when none did
    std::error_code error;  // its error
    bool cancelled = false; // the user cancelled: the operations not yet begun were left
};

// Applies operations [begin, end) (copies and decompressions only) on up to eight threads
// (fewer where the process may use fewer cores).
// After the first failure no further operation is started; the failure reported is the
// earliest failed one in solution order. Progress is reported on the calling thread, once
// per finished operation, with the values the operations would give one after the other.
ParallelFailure applyInParallel(const fs_ns::base_filesystem& fs, const path& target,
                                const std::vector<ferry::update_operation>& operations, std::size_t begin,
                                std::size_t end, const ApplyContext& context, const ProgressCallback& progress,
                                const AmountCallback& amount, const CancelledCallback& cancelled) {
    const std::size_t count = end - begin;
    const std::size_t threads = std::min<std::size_t>(count, util::threadsWithinCores(8));
    std::vector<std::error_code> errors(count);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t succeeded = 0;
    auto work = [&] {
        for (;;) {
            const std::size_t k = next.fetch_add(1);
            if (k >= count || stop.load()) break;
            std::error_code ec;
            const bool ok = applyOperation(fs, target, operations[begin + k], context, ec);
            std::lock_guard<std::mutex> lock(mutex);
            if (ok) {
                ++succeeded;
            } else {
                errors[k] = ec ? ec : std::make_error_code(std::errc::io_error);
                stop.store(true);
            }
            changed.notify_one();
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads; with none, the calling thread does the work itself
        }
    }
    if (workers.empty()) work();
    std::size_t reported = 0;
    bool userCancelled = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (reported < count && !stop.load()) {
            // The cancel is asked on this thread, the caller's, between the workers' reports.
            changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return succeeded > reported || stop.load(); });
            const std::size_t now = succeeded;
            lock.unlock();
            for (; reported < now; ++reported) reportApplied(progress, amount, begin + reported, operations.size());
            if (!stop.load() && reported < count && cancelled()) {
                userCancelled = true;
                stop.store(true);
            }
            lock.lock();
        }
    }
    for (std::thread& worker : workers) worker.join();
    for (std::size_t k = 0; k < count; ++k)
        if (errors[k]) return {begin + k, errors[k]};
    return {end, {}, userCancelled};
}

bool knownKind(ferry::operation_kind kind) {
    return static_cast<std::int32_t>(kind) >= 0 &&
           static_cast<std::int32_t>(kind) <= static_cast<std::int32_t>(ferry::operation_kind::Decompress);
}

} // namespace

// --- free space ---------------------------------------------------------------------------

namespace {

// Below this much available space after a failure, the staging folder's disk counts as full.
constexpr std::uint64_t kFullDiskBytes = 1u << 20;

bool isNoSpace(const std::error_code& ec) {
    return ec == std::errc::no_space_on_device || ec.value() == EDQUOT;
}

// A size as a player reads it: "850 kB", "12.3 MB", "1.5 GB".
std::string shownSize(std::uint64_t bytes) {
    static const char* const units[] = {"bytes", "kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1000 && unit + 1 < std::size(units)) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    else
        std::snprintf(text, sizeof text, value < 100 ? "%.1f %s" : "%.0f %s", value, units[unit]);
    return text;
}

ferry::folder_space measureSpace(const fs_ns::base_filesystem& fs, const path& folder) {
    std::error_code ec;
    const fs_ns::space_info info = fs.space(folder, ec);
    if (ec || !info.valid) {
        CRUMB(Warning, update) << "Could not measure the free space of " << folder << ": " << ec.message()
                               << "; the update goes on without checking it";
        return {};
    }
    return {true, info.available, info.block_size, info.device};
}

std::vector<ferry::space_shortfall> shortfalls(const fs_ns::base_filesystem& fs, const path& targetDir,
                                               const path& stagingDir, const ferry::release& installed,
                                               const ferry::update_solution& solution) {
    return ferry::checkUpdateSpace(solution, installed, measureSpace(fs, stagingDir), measureSpace(fs, targetDir));
}

bool holdsAnything(const fs_ns::base_filesystem& fs, const path& folder) {
    std::error_code ec;
    std::unique_ptr<fs_ns::base_directory> listing = fs.open_directory(folder, ec);
    std::string name;
    return !ec && listing && listing->advance(ec, name);
}

// Before anything is downloaded: whether the staging and target filesystems have the space
// the update needs. What an earlier run left in the staging folder is never trusted, so when
// space is short it goes first and the space is measured again. Otherwise the failure is
// NoSpace, with the folders and how much more each needs as the detail for the player;
// logged and reported.
bool haveSpaceFor(const fs_ns::base_filesystem& fs, const path& targetDir, const path& stagingDir,
                  const ferry::release& installed, const ferry::update_solution& solution, FerryOutcome& outcome) {
    std::vector<ferry::space_shortfall> missing = shortfalls(fs, targetDir, stagingDir, installed, solution);
    if (missing.empty()) return true;
    if (holdsAnything(fs, stagingDir)) {
        CRUMB(Info, update) << "Removing what an earlier update left in " << stagingDir << " to make room";
        std::error_code ec;
        fs.recursive_remove(stagingDir, ec);
        fs.recursive_mkdir(stagingDir, ec);
        missing = shortfalls(fs, targetDir, stagingDir, installed, solution);
        if (missing.empty()) return true;
    }
    std::string detail;
    std::string figures;
    for (const ferry::space_shortfall& s : missing) {
        const path& folder = s.folder == ferry::update_folder::staging ? stagingDir : targetDir;
        if (!detail.empty()) detail += "; ";
        detail += folder.toUnixyPath() + " needs " + shownSize(s.missing()) + " more free space";
        if (s.shared) detail += " (its disk also holds the downloads, in " + stagingDir.toUnixyPath() + ")";
        figures += " [" + folder.toUnixyPath() + ": " + std::to_string(s.needed) + " bytes needed, " +
                   std::to_string(s.available) + " available]";
    }
    REPORT(Error) << "Not enough free space for the update: " << detail << "." << figures;
    outcome = {FerryFailure::NoSpace, detail};
    return false;
}

// An operation that failed because the disk of the target is full: the failure is NoSpace,
// logged and reported as such.
void noteFullTarget(const std::error_code& ec, const path& targetDir, FerryOutcome& outcome) {
    if (!isNoSpace(ec)) return;
    REPORT(Error) << "The disk of " << targetDir << " is full: the update could not be applied (" << ec.message()
                  << ").";
    outcome = {FerryFailure::NoSpace,
               targetDir.toUnixyPath() + " needs more free space: its disk filled up while the update was applied"};
}

// After a failed update: the staging folder stays for the next run, unless its disk is full,
// then it goes, so the player gets the space back. A failure whose cause was not known while
// that disk is full is taken to be the full disk.
void clearStagingOnFullDisk(const fs_ns::base_filesystem& fs, const path& stagingDir, FerryOutcome& outcome) {
    std::error_code ec;
    if (outcome.failure != FerryFailure::NoSpace) {
        const fs_ns::space_info info = fs.space(stagingDir, ec);
        if (ec || !info.valid || info.available >= kFullDiskBytes) return;
        if (outcome.failure == FerryFailure::Other || outcome.failure == FerryFailure::Verification) {
            REPORT(Error) << "The disk of the staging folder " << stagingDir
                          << " is full: the downloads could not be stored.";
            outcome = {FerryFailure::NoSpace,
                       stagingDir.toUnixyPath() + " needs more free space: its disk is full"};
        }
    }
    if (fs.symlink_status(stagingDir, ec).type != fs_ns::file_type::directory) return;
    CRUMB(Info, update) << "Removing the staging folder " << stagingDir << ": its disk is full";
    if (!fs.recursive_remove(stagingDir, ec))
        CRUMB(Info, update) << "Could not remove the staging folder " << stagingDir << ": " << ec.message();
}

// The caller's progress as a bar that never moves back: a second manifest, a download tried
// again or a transfer larger than announced would otherwise show less than was shown before.
// -1 (no definite progress) passes; a value below the highest shown is shown as that.
ProgressCallback forwardOnly(ProgressCallback progress) {
    struct State {
        std::mutex mutex;
        double highest = 0;
    };
    auto state = std::make_shared<State>();
    return [state, progress = std::move(progress)](double value) {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (value >= 0) value = state->highest = std::max(state->highest, value);
        progress(value);
    };
}

} // namespace

// --- manifests ----------------------------------------------------------------------------

void mergeManifests(ferry::release& into, const ferry::release& from) {
    if (!from.valid) {
        CRUMB(Warning, update) << "Ignoring invalid manifest";
        return;
    }
    // A release that a merge made invalid stays so: a later manifest cannot mend it.
    const bool joining = !into.directories.empty() || !into.files.empty() || !into.links.empty();
    if (joining && !into.valid) return;
    for (const auto& source : from.sources) {
        if (into.sources.count(source.first))
            CRUMB(Warning, update) << "Manifest merge contains duplicate entry for source: " << source.first;
        else
            into.sources.insert(source);
    }
    for (const path& directory : from.directories) {
        if (directory.empty()) {
            into.directories.insert(directory);
        } else if (into.directories.count(directory)) {
            CRUMB(Warning, update) << "Manifest merge contains duplicate entry for folder: " << directory;
        } else {
            into.directories.insert(directory);
        }
    }
    for (const auto& file : from.files) {
        if (into.files.count(file.first) || into.links.count(file.first))
            CRUMB(Warning, update) << "Manifest merge contains duplicate entry for folder: " << file.first;
        else
            into.files.insert(file);
    }
    for (const auto& link : from.links) {
        if (into.files.count(link.first) || into.links.count(link.first))
            CRUMB(Warning, update) << "Manifest merge contains duplicate entry for folder: " << link.first;
        else
            into.links.insert(link);
    }
    // Each release follows the rules alone; together they may not (one's link below which the
    // other has files, or through which the other's link climbs out).
    path entry;
    if (joining && !ferry::followsReleaseRules(into, &entry)) {
        CRUMB(Error, update) << "Manifest merge gives a release that cannot be installed, at \""
                             << entry.toUnixyPath() << "\"; the update will not proceed.";
        into.valid = false;
        return;
    }
    into.valid = true;
}

void mergeManifests(ferry::release& into, ferry::release&& from) {
    // Into an empty release, a merge copies everything: the content is taken instead (a
    // Java runtime's release holds thousands of strings).
    const bool empty = into.sources.empty() && into.directories.empty() && into.files.empty() && into.links.empty();
    if (!empty || !from.valid) return mergeManifests(into, static_cast<const ferry::release&>(from));
    into = std::move(from);
    into.valid = true;
}

namespace {

// The transfer ids of the release manifests in a TransferWatch (the downloads use 0 to n-1).
int manifestId(std::size_t number) { return -1 - static_cast<int>(number); }

// The signed SHA-256 of the bytes with SHA-1 `sha1`, from the entry's content digests; null
// when the entry is unsigned or its digests do not name them.
const std::string* pinnedSha256(const UpdateEntry& entry, const std::string& sha1) {
    if (!entry.digests) return nullptr;
    auto found = entry.digests->find(sha1);
    return found == entry.digests->end() ? nullptr : &found->second;
}

// getAllManifests within one update: its transfers feed `watch`, and `stop` tells whether a
// cancel or the exhausted connection budget ended the loop.
ferry::release fetchManifests(NetQueue& queue, const std::vector<UpdateEntry>& entries,
                              const ProgressCallback& progress, const StatusCallback& status,
                              const CancelledCallback& cancelled, const FerryTransferOptions& options,
                              TransferWatch& watch, WaitEnd& stop, const AmountCallback& amount = {}) {
    ferry::release result;
    result.valid = false;
    stop = WaitEnd::Completed;
    for (std::size_t number = 0; number < entries.size(); ++number) {
        const UpdateEntry& entry = entries[number];
        if (cancelled()) {
            LOG(Warning) << "User request to abort during manifest retrieval";
            stop = WaitEnd::Cancelled;
            result.valid = false;
            return result;
        }
        const std::string* pinned = pinnedSha256(entry, entry.manifestSha1);
        if (entry.digests && !pinned) {
            CRUMB(Error, update) << signing::describe(signing::SignatureCheck::ReleaseNotPinned) << ": "
                                 << entry.manifestUrl;
            continue;
        }
        CRUMB(Info, update) << "Downloading " << entry.manifestUrl;
        std::string body;
        auto request = std::make_shared<NetRequest>(entry.manifestUrl);
        request->timeoutMs =
            attemptTimeout(entry.manifestSize > 0 ? entry.manifestSize : velmora::net::kUnknownManifestSize, options);
        auto handler = std::make_shared<CheckedManifestHandler>(
            entry.manifestSha1, body,
            [progress, amount, &watch, seen = std::make_shared<long long>(0)](int, long long current,
                                                                              long long total) {
                if (current > *seen) watch.received(static_cast<std::uint64_t>(current - *seen));
                *seen = current;
                if (amount)
                    amount({ProgressPhase::Manifests, static_cast<std::uint64_t>(std::max(0LL, current)),
                            static_cast<std::uint64_t>(std::max(0LL, total))});
                progress(5 * fraction(current, total));
            });
        const int id = manifestId(number);
        handler->setAttemptObserver([&watch, id](int, AttemptEnd end) { watch.ended(id, end); });
        if (pinned) handler->pinSha256(*pinned);
        request->setHandler(handler);
        status("Downloading manifest...");
        const WaitEnd end = queueAndWait(queue, request, cancelled, &watch);
        if (end != WaitEnd::Completed) {
            if (end == WaitEnd::Cancelled) LOG(Warning) << "User request to abort during manifest retrieval";
            stop = end;
            result.valid = false;
            return result;
        }
        if (request->response.result == NetResult::Success) {
            ferry::release release = ferry::release::fromFerryManifestContents(body);
            if (release.valid)
                mergeManifests(result, std::move(release));
            else
                CRUMB(Error, update) << "Failed to parse manifest from ferry backend.";
        } else {
            CRUMB(Error, update) << "Could not get manifest from ferry backend.";
        }
    }
    return result;
}

} // namespace

ferry::release getAllManifests(NetQueue& queue, const std::vector<UpdateEntry>& entries, ProgressCallback progress,
                               StatusCallback status, CancelledCallback cancelled,
                               const FerryTransferOptions& options) {
    substituteDefaults(progress, status, cancelled);
    TransferWatch watch(options.limits);
    WaitEnd stop = WaitEnd::Completed;
    return fetchManifests(queue, entries, progress, status, cancelled, options, watch, stop);
}

// --- ferryUpdate --------------------------------------------------------------------------
//
// How the time is spent: the installed folder is inspected through the persistent hash cache
// when the caller names one (FerryInspection), so an unchanged file costs one stat;
// downloads are queued by the work they cause, largest first (an LZMA copy weighs as much
// as the file it decodes to; the records, the waiting and the log keep the solution's
// order); a large download is hashed and stored on a helper thread of its own
// (FerryDownloadHandler), so the network worker only receives; LZMA downloads are decoded on
// up to eight threads while the others still arrive, as many at once as their dictionaries
// fit in a memory budget (PreDecoder); the copies and decompressions, which are independent
// of each other, are applied on up to eight threads (progress is still reported once per
// operation, on the caller's thread, with the values of the one-after-the-other order); a
// staged file that only one operation reads is moved into place instead of copied.
//
// The steps of one update, in order: fetchWanted, prepareFolders, planUpdate,
// recordDownloads, startDownloads, awaitDownloads, applyOperations, cleanUp. Each returns
// false (logged) to end the update; they share an UpdateRun.

namespace {

// The installed release in targetDir, read through the persistent hash cache when there is one.
ferry::release inspectInstalled(const fs_ns::base_filesystem& fs, const path& targetDir,
                                const FerryInspection& inspection, std::error_code& ec) {
    if (inspection.hashCache.empty()) return ferry::release::fromInspectedFolder(fs, targetDir, ec);
    if (inspection.readEverything) {
        CRUMB(Info, update) << "Repair: every installed file is read; the hash cache " << inspection.hashCache
                            << " is written afresh";
        if (!fs.remove(inspection.hashCache, ec)) {
            CRUMB(Warning, update) << "Could not remove the hash cache " << inspection.hashCache << ": "
                                   << ec.message() << "; it is not used";
            return ferry::release::fromInspectedFolder(fs, targetDir, ec);
        }
    } else {
        LOG(Info) << "Hash cache: " << inspection.hashCache;
    }
    return ferry::release::fromInspectedFolderWithPersistentCache(fs, targetDir, inspection.hashCache, ec);
}

// A signed update (some entry carries content digests) installs only what they pin: every
// entry's release manifest must be named by its digests. False, reported, with a
// Verification failure, otherwise; nothing has been fetched then.
bool releasesPinned(const std::vector<UpdateEntry>& entries, FerryOutcome& outcome) {
    bool anySigned = false;
    for (const UpdateEntry& entry : entries) anySigned = anySigned || entry.digests != nullptr;
    if (!anySigned) return true;
    for (const UpdateEntry& entry : entries) {
        if (pinnedSha256(entry, entry.manifestSha1)) continue;
        REPORT(Error) << signing::describe(signing::SignatureCheck::ReleaseNotPinned) << ": " << entry.manifestUrl
                      << " (SHA-1 " << entry.manifestSha1 << "), update will not proceed.";
        outcome.failure = FerryFailure::Verification;
        return false;
    }
    return true;
}

// Gives every download of a signed update the SHA-256 its served bytes must have. False,
// reported, with a Verification failure, when the digests do not name one; nothing has been
// downloaded then.
bool pinDownloads(const std::vector<UpdateEntry>& entries, ferry::update_solution& solution, FerryOutcome& outcome) {
    if (entries.empty() || !entries.front().digests) return true;  // releasesPinned: all or none
    for (ferry::download_operation& operation : solution.downloads) {
        const std::string* pinned = nullptr;
        for (const UpdateEntry& entry : entries)
            if ((pinned = pinnedSha256(entry, servedSha1(operation)))) break;
        if (!pinned) {
            REPORT(Error) << signing::describe(signing::SignatureCheck::ContentNotPinned) << ": " << operation.url
                          << " (SHA-1 " << servedSha1(operation) << "), update will not proceed.";
            outcome.failure = FerryFailure::Verification;
            return false;
        }
        operation.source_sha256 = *pinned;
    }
    return true;
}

// One update under way: what the job gave (the callbacks never empty, the progress shown
// forward only), what its transfers did, and what each step hands to the next. A failure
// that knows its kind records it in `outcome`.
struct UpdateRun : EngineCall {
    UpdateRun(const EngineCall& call, const FerryUpdateJob& job, FerryOutcome& outcome)
        : EngineCall(call), job(job), outcome(outcome), watch(job.options.limits) {}

    const FerryUpdateJob& job;
    FerryOutcome& outcome;
    TransferWatch watch;
    ferry::release wanted;            // fetchWanted: the merged release manifests
    ferry::release installed;         // prepareFolders: what the target folder holds
    ferry::update_solution solution;  // planUpdate: the downloads and operations
    Downloads downloads;              // recordDownloads: one record per download
    // startDownloads: the LZMA contents decoded while the others arrive. Destroyed first: it
    // aborts and waits for what is still outstanding before the records go.
    std::optional<PreDecoder> preDecoder;
};

// Fetches and merges the release manifests into run.wanted. The connections for the
// downloads are made while the manifests arrive, and to the download servers while the
// installed folder is inspected next.
bool fetchWanted(UpdateRun& run) {
    const std::vector<UpdateEntry>& entries = run.job.entries;
    WaitEnd stopped = WaitEnd::Completed;
    for (const UpdateEntry& entry : entries) run.queue.warmUp(entry.manifestUrl);
    run.wanted = fetchManifests(run.queue, entries, run.progress, run.status, run.cancelled, run.job.options,
                                run.watch, stopped, run.job.amount);
    if (!run.wanted.valid) {
        if (stopped == WaitEnd::Unreachable) {
            REPORT(Error) << "The server could not be reached, update will not proceed.";
            run.outcome.failure = FerryFailure::Unreachable;
        } else if (run.cancelled()) {
            LOG(Warning) << "User requested to abort ferry update after manifest retrieval";
        } else {
            CRUMB(Error, update)
                << "Specified file is not a valid manifest or there was an error while reading the file.";
            std::vector<int> ids;
            for (std::size_t k = 0; k < entries.size(); ++k) ids.push_back(manifestId(k));
            const FerryFailure why = run.watch.failureOf(ids);
            if (why != FerryFailure::Other) run.outcome.failure = why;
        }
        return false;
    }
    warmUpDownloadServers(run.queue, run.wanted);
    return true;
}

// Makes the target folder, inspects what it holds into run.installed, and makes the
// staging folder.
bool prepareFolders(UpdateRun& run) {
    const fs_ns::base_filesystem& fs = run.fs;
    const path& targetDir = run.job.targetDir;
    const path& stagingDir = run.job.stagingDir;
    run.status("Inspecting current version and preparing for update...");
    run.progress(-1);

    CRUMB(Info, update) << "Target path: " << targetDir;
    std::error_code ec;
    if (!fs.recursive_mkdir(targetDir, ec)) {
        CRUMB(Error, update) << targetDir << " could not be created as a directory. Error: " << ec.message();
        return false;
    }
    run.installed = inspectInstalled(fs, targetDir, run.job.inspection, ec);
    if (!run.installed.valid) {
        CRUMB(Error, update) << "Inspection of " << targetDir << " failed. Error: " << ec.message();
        return false;
    }
    CRUMB(Info, update) << "Staging path: " << stagingDir;
    if (!fs.recursive_mkdir(stagingDir, ec)) {
        CRUMB(Error, update) << stagingDir << " could not be created as a directory. Error: " << ec.message();
        return false;
    }
    if (run.cancelled()) {
        LOG(Warning) << "User requested to abort ferry update after preparing for update";
        return false;
    }
    return true;
}

// Computes run.solution from the installed and the wanted release, pins its downloads when
// the update is signed, and checks that the folders' disks have the space it needs.
bool planUpdate(UpdateRun& run) {
    const path& targetDir = run.job.targetDir;
    run.solution = ferry::computeUpdateSolution(run.job.stagingDir, run.installed, run.wanted);
    if (!run.solution.valid) {
        CRUMB(Error, update) << "No update of " << targetDir << " can be computed from the wanted release.";
        return false;
    }
    if (!pinDownloads(run.job.entries, run.solution, run.outcome)) return false;
    if (run.cancelled()) {
        LOG(Warning) << "User requested to abort ferry update after computing update";
        return false;
    }
    return haveSpaceFor(run.fs, targetDir, run.job.stagingDir, run.installed, run.solution, run.outcome);
}

// One record in `downloads` for every download of the solution, in its order. What an
// earlier, interrupted run left: a verified download is used as it is, a verified part of a
// large one is continued.
bool recordDownloads(UpdateRun& run) {
    Downloads& downloads = run.downloads;
    const std::vector<ferry::download_operation>& operations = run.solution.downloads;
    downloads.progress = run.progress;
    downloads.amount = run.job.amount;
    downloads.queue = &run.queue;
    downloads.watch = &run.watch;
    downloads.records.reserve(operations.size());
    const std::vector<StagedDownload> staged = inspectStagedDownloads(run.fs, operations);
    for (std::size_t number = 0; number < operations.size(); ++number) {
        const ferry::download_operation& operation = operations[number];
        Downloads::Record record;
        record.expected = static_cast<std::int64_t>(operation.size);
        if (staged[number].complete) {
            LOG(Info) << "Using the verified staged download " << operation.target;
            record.request = std::make_shared<NetRequest>(operation.url);
            record.request->response.result = NetResult::Success;
            record.request->completion.set_value();
            record.reused = true;
            record.received = record.expected;
        } else {
            const std::optional<ResumePoint>& resume = staged[number].resume;
            auto request = make_download_operation(
                run.fs, operation, static_cast<int>(number),
                [&downloads](int id, long long current, long long total) { downloads.report(id, current, total); },
                false, std::nullopt, resume);
            if (!request) {
                CRUMB(Error, update) << "Could not construct download object for " << operation.url;
                return false;
            }
            if (resume) {
                LOG(Info) << "Continuing the download of " << operation.url << " after " << resume->offset << " bytes";
                record.received = static_cast<std::int64_t>(resume->offset);
            }
            request->timeoutMs = attemptTimeout(operation.size, run.job.options);
            request->expectedBytes = operation.size;
            std::static_pointer_cast<FerryDownloadHandler>(request->getHandler())
                ->setAttemptObserver([&watch = run.watch](int id, AttemptEnd end) { watch.ended(id, end); });
            record.request = std::move(request);
        }
        downloads.expectedSum += record.expected;
        downloads.receivedSum += record.received;
        downloads.records.push_back(std::move(record));
    }
    return true;
}

// Queues the downloads that are not staged already, the most work first: the long transfers
// and decodings then overlap with the many short ones instead of trailing behind them. The
// records keep the solution's order. The decoders start as soon as they are queued.
bool startDownloads(UpdateRun& run) {
    Downloads& downloads = run.downloads;
    run.status("Downloading update files...");
    const std::vector<std::uint64_t> weights = downloadWeights(run.solution);
    PreDecoder& preDecoder = run.preDecoder.emplace(run.fs, downloads, run.solution, weights);
    for (Downloads::Record& record : downloads.records) record.done = record.request->completion.get_future().share();
    std::vector<std::size_t> order(downloads.records.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&weights](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });
    downloads.queued = !order.empty();
    run.watch.resume();
    for (std::size_t k : order)
        if (!downloads.records[k].reused) run.queue.queue_action(downloads.records[k].request);
    preDecoder.start();
    if (run.cancelled()) {
        LOG(Warning) << "User requested to abort ferry update after start downloads";
        return false;
    }
    return true;
}

// Waits for every download, in the solution's order. Returning early leaves the aborting of
// what is still outstanding to the PreDecoder and the bookkeeping (abortAndWait), so that
// nothing runs on once the call is over.
bool awaitDownloads(UpdateRun& run) {
    Downloads& downloads = run.downloads;
    std::vector<int> failed;
    for (std::size_t number = 0; number < downloads.records.size(); ++number) {
        Downloads::Record& record = downloads.records[number];
        const WaitEnd end = waitFor(record.done, run.cancelled, &run.watch);
        if (end == WaitEnd::Cancelled) {
            LOG(Warning) << "User requested to abort ferry update during downloads";
            return false;
        }
        if (end == WaitEnd::Unreachable) {
            REPORT(Error) << "The server could not be reached, update will not proceed.";
            run.outcome.failure = FerryFailure::Unreachable;
            run.outcome.detail = record.request->getHost();
            return false;
        }
        if (record.request->response.result != NetResult::Success) {
            CRUMB(Error, update) << "Download of " << record.request->url << " failed.";
            failed.push_back(static_cast<int>(number));
        }
    }
    downloads.queued = false;
    if (!failed.empty()) {
        if (run.cancelled()) {
            LOG(Warning) << "User requested to abort ferry update after downloads";
        } else {
            REPORT(Error) << "Some downloads failed, update will not proceed.";
            const FerryFailure why = run.watch.failureOf(failed);
            if (why != FerryFailure::Other) run.outcome.failure = why;
            if (why == FerryFailure::Unreachable)
                run.outcome.detail = downloads.records[failed.front()].request->getHost();
        }
        return false;
    }
    // A cancel that came while the last download finished: nothing is applied.
    if (run.cancelled()) {
        LOG(Warning) << "User requested to abort ferry update after downloads";
        return false;
    }
    return true;
}

// Waits for the decoders, then applies the solution's operations in order.
bool applyOperations(UpdateRun& run) {
    const path& targetDir = run.job.targetDir;
    run.preDecoder->finish();
    run.status("Updating...");
    const std::vector<ferry::update_operation>& operations = run.solution.operations;
    const std::size_t n = operations.size();
    ApplyContext context;
    context.preDecoded = &*run.preDecoder;
    for (const ferry::update_operation& op : operations)
        if (producesFile(op.kind)) ++context.readers[op.first_path.toAbstractPath()];
    std::error_code ec;
    for (std::size_t i = 0; i < n;) {
        const ferry::update_operation& op = operations[i];
        // After a cancel nothing more is applied (the next run repairs the folder).
        if (run.cancelled()) {
            LOG(Warning) << "User requested to abort ferry update while applying it";
            return false;
        }
        if (!knownKind(op.kind)) {
            CRUMB(Error, update) << "Unhandled update operation: " << static_cast<std::int32_t>(op.kind)
                                 << ". This is a bug!";
            return false;
        }
        // The copies and decompressions form one run of independent operations (each makes
        // its own file in folders made before): they are applied on several threads.
        std::size_t end = i;
        while (end < n && producesFile(operations[end].kind)) ++end;
        if (end - i >= 2) {
            const ParallelFailure failure = applyInParallel(run.fs, targetDir, operations, i, end, context,
                                                            run.progress, run.job.amount, run.cancelled);
            if (failure.cancelled) {
                LOG(Warning) << "User requested to abort ferry update while applying it";
                return false;
            }
            if (failure.index != end) {
                CRUMB(Error, update) << "Update failed for: " << operations[failure.index].second_path
                                     << ", Error: " << failure.error.message();
                noteFullTarget(failure.error, targetDir, run.outcome);
                return false;
            }
            i = end;
            continue;
        }
        if (!applyOperation(run.fs, targetDir, op, context, ec)) {
            CRUMB(Error, update) << "Update failed for: " << op.second_path << ", Error: " << ec.message();
            noteFullTarget(ec, targetDir, run.outcome);
            return false;
        }
        reportApplied(run.progress, run.job.amount, i, n);
        ++i;
    }
    return true;
}

// The update is applied: the staging folder goes.
void cleanUp(UpdateRun& run) {
    std::cout << "OK\n" << std::flush;
    run.status("Cleaning up...");
    run.progress(-1);
    std::error_code ec;
    if (!run.fs.recursive_remove(run.job.stagingDir, ec))
        CRUMB(Info, update)
            << "Failed to clean up the staging folder... we will proceed anyway, because this is not critical.";
}

// The steps of one update, in order.
bool runFerryUpdate(const EngineCall& call, const FerryUpdateJob& job, FerryOutcome& outcome) {
    if (call.cancelled()) {
        LOG(Warning) << "User requested to abort ferry update before it started";
        return false;
    }
    if (!releasesPinned(job.entries, outcome)) return false;
    UpdateRun run(call, job, outcome);
    if (!fetchWanted(run) || !prepareFolders(run) || !planUpdate(run) || !recordDownloads(run) ||
        !startDownloads(run) || !awaitDownloads(run) || !applyOperations(run))
        return false;
    cleanUp(run);
    return true;
}

} // namespace

bool ferryUpdate(const fs_ns::base_filesystem& fs, NetQueue& queue, const FerryUpdateJob& job) {
    ProgressCallback progress = job.progress;
    StatusCallback status = job.status;
    CancelledCallback cancelled = job.cancelled;
    substituteDefaults(progress, status, cancelled);
    FerryOutcome local;
    FerryOutcome& result = job.outcome ? *job.outcome : local;
    result = {};
    const bool ok = runFerryUpdate({fs, queue, forwardOnly(std::move(progress)), status, cancelled}, job, result);
    if (ok)
        result = {};
    else if (result.failure == FerryFailure::None)
        result.failure = cancelled() ? FerryFailure::Cancelled : FerryFailure::Other;
    if (!ok) clearStagingOnFullDisk(fs, job.stagingDir, result);
    return ok;
}

bool ferryUpdate(NetQueue& queue, const FerryUpdateJob& job) {
    fs_ns::posix_filesystem fs;
    return ferryUpdate(fs, queue, job);
}

// --- ferryGetSingleFile -------------------------------------------------------------------

namespace {

// One ferryGetSingleFile call: what it was given, the callbacks never empty.
struct SingleFileRun : EngineCall {
    const UpdateEntry& entry;
    const path& requestedPath;
    const path& destination;
    const FerryTransferOptions& options;
};

// The entry's release manifest, downloaded and verified while the progress runs 0 to 10;
// nothing when it could not be had (logged).
std::optional<ferry::release> fetchSingleManifest(const SingleFileRun& run) {
    const UpdateEntry& entry = run.entry;
    const std::string* pinnedManifest = pinnedSha256(entry, entry.manifestSha1);
    if (entry.digests && !pinnedManifest) {
        REPORT(Error) << signing::describe(signing::SignatureCheck::ReleaseNotPinned) << ": " << entry.manifestUrl;
        return std::nullopt;
    }
    run.status("Downloading manifest");
    std::string body;
    auto manifestRequest = std::make_shared<NetRequest>(entry.manifestUrl);
    manifestRequest->timeoutMs =
        attemptTimeout(entry.manifestSize > 0 ? entry.manifestSize : velmora::net::kUnknownManifestSize, run.options);
    auto manifestHandler = std::make_shared<CheckedManifestHandler>(
        entry.manifestSha1, body, [progress = run.progress](int, long long current, long long total) {
            progress(10 * fraction(current, total));
        });
    if (pinnedManifest) manifestHandler->pinSha256(*pinnedManifest);
    manifestRequest->setHandler(manifestHandler);
    queueAndWait(run.queue, manifestRequest, run.cancelled, nullptr);
    if (run.cancelled()) {
        LOG(Warning) << "User requested to abort ferry single file update after downloading manifest";
        return std::nullopt;
    }
    if (manifestRequest->response.result != NetResult::Success) {
        REPORT(Error) << "Could not get manifest from ferry backend.\n";
        return std::nullopt;
    }
    ferry::release release = ferry::release::fromFerryManifestContents(body);
    if (!release.valid) {
        REPORT(Error) << "Specified file is not a valid manifest or there was an error while reading the file.\n";
        return std::nullopt;
    }
    return release;
}

// The requested file's download to the destination, pinned when the release is signed, and
// the file's size.
struct SingleFileSource {
    ferry::download_operation operation;
    std::uint64_t fileSize = 0;
};

// The first source of the requested file in `release`; nothing when it has no usable one
// (logged).
std::optional<SingleFileSource> findSingleFileSource(const SingleFileRun& run, const ferry::release& release) {
    const path& requestedPath = run.requestedPath;
    const auto file = release.files.find(requestedPath);
    if (file == release.files.end()) {
        CRUMB(Error, update) << "The manifest does not contain the requested file (" << requestedPath << ").\n";
        return std::nullopt;
    }
    const auto sources = release.sources.find(file->second.sha1);
    if (sources == release.sources.end() || sources->second.empty()) {
        CRUMB(Error, update) << "The manifest does not contain any usable source of requested file ("
                             << requestedPath << ").\n";
        return std::nullopt;
    }
    const ferry::source_entry& source = *sources->second.begin();
    if (source.kind != ferry::source_kind::Download) {
        CRUMB(Error, update) << "The source for the requested file (" << requestedPath << ") is not a download.\n";
        return std::nullopt;
    }
    SingleFileSource found{ferry::download_operation(file->second, source, run.destination), file->second.size};
    if (run.entry.digests) {
        const std::string* pinned = pinnedSha256(run.entry, servedSha1(found.operation));
        if (!pinned) {
            REPORT(Error) << signing::describe(signing::SignatureCheck::ContentNotPinned) << ": "
                          << found.operation.url;
            return std::nullopt;
        }
        found.operation.source_sha256 = *pinned;
    }
    return found;
}

// Downloads the file (decoded on the way) to the destination while the progress runs 10 to
// 100.
bool downloadSingleFile(const SingleFileRun& run, const SingleFileSource& source) {
    const path& requestedPath = run.requestedPath;
    run.progress(10);
    if (run.cancelled()) {
        LOG(Warning) << "User requested to abort ferry single file update before downloading target file";
        return false;
    }
    run.status("Downloading " + requestedPath.toAbstractPath());
    auto request = make_download_operation(
        run.fs, source.operation, 0,
        [progress = run.progress](int, long long current, long long total) {
            progress(10 + 90 * fraction(current, total));
        },
        true, source.fileSize);
    if (!request) {
        CRUMB(Error, update) << "The source for the requested file (" << requestedPath
                             << ") has a compression this launcher cannot read.\n";
        return false;
    }
    request->timeoutMs = attemptTimeout(source.operation.size, run.options);
    queueAndWait(run.queue, request, run.cancelled, nullptr);
    if (request->response.result == NetResult::Success) return true;
    if (run.cancelled())
        LOG(Warning) << "User requested to abort ferry single file update during download of target file";
    else
        CRUMB(Error, update) << "The requested file (" << requestedPath << ") has failed to download to "
                             << run.destination << "\n";
    return false;
}

} // namespace

bool ferryGetSingleFile(const fs_ns::base_filesystem& fs, NetQueue& queue, const UpdateEntry& entry,
                        const path& requestedPath, const path& destination, ProgressCallback progress,
                        StatusCallback status, CancelledCallback cancelled, const FerryTransferOptions& options) {
    substituteDefaults(progress, status, cancelled);
    if (cancelled()) {
        LOG(Warning) << "User requested to abort ferry single file update before it started";
        return false;
    }
    progress(0);
    const SingleFileRun run{{fs, queue, progress, status, cancelled}, entry, requestedPath, destination, options};
    const std::optional<ferry::release> release = fetchSingleManifest(run);
    if (!release) return false;
    const std::optional<SingleFileSource> source = findSingleFileSource(run, *release);
    return source && downloadSingleFile(run, *source);
}

bool ferryGetSingleFile(NetQueue& queue, const UpdateEntry& entry, const path& requestedPath,
                        const path& destination, ProgressCallback progress, StatusCallback status,
                        CancelledCallback cancelled) {
    fs_ns::posix_filesystem fs;
    return ferryGetSingleFile(fs, queue, entry, requestedPath, destination, std::move(progress), std::move(status),
                              std::move(cancelled));
}
