/*
 * Keeps the highest sequence number recorded for each manifest URL, as one JSON object in a single
 * file. Reading and recording both go through readAll, which loads the whole map; recording
 * changes one entry and writes the whole map back through a savefile. Recording never lowers a
 * number it could read.
 */
#include "signing/AcceptedSequences.h"

#include <exception>
#include <map>

#include "filesystem/savefile.h"
#include "reflection/Json.h"

namespace signing {

namespace {

using velmora::filesystem::base_filesystem;
using velmora::filesystem::file_type;
using velmora::filesystem::path;

using Sequences = std::map<std::string, std::uint64_t>;

// Every record of the file; an empty map when there is none. Empty with ec set when damaged.
std::optional<Sequences> readAll(const base_filesystem& fs, const path& file, std::error_code& ec) {
    ec.clear();
    // The status is taken without following links, so a link is reported as one;
    // recordAcceptedSequence recognises the error code set for it below.
    const file_type type = fs.symlink_status(file, ec).type;
    if (ec) return std::nullopt;
    if (type == file_type::not_found) return Sequences{};
    if (type == file_type::symlink) {
        ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
        return std::nullopt;
    }
    const std::optional<std::string> text = fs.read_whole_file(file, kMaxAcceptedSequencesSize, ec);
    if (!text || ec) {
        if (!ec) ec = std::make_error_code(std::errc::io_error);
        return std::nullopt;
    }
    Sequences sequences;
    reflection::json::ParseRootContext context(kAcceptedSequencesFileName);
    try {
        reflection::json::fromString(sequences, *text, context);
    } catch (const std::exception& e) {
        // A parser exception joins the errors kept in the context, so the one check below covers
        // both kinds.
        context.storeError(e.what());
    }
    if (context.hasErrors()) {
        ec = std::make_error_code(std::errc::bad_message);
        return std::nullopt;
    }
    return sequences;
}

}  // namespace

std::optional<std::uint64_t> readAcceptedSequence(const base_filesystem& fs, const path& file,
                                                  const std::string& manifestUrl, std::error_code& ec) {
    const std::optional<Sequences> sequences = readAll(fs, file, ec);
    if (!sequences) return std::nullopt;
    const auto found = sequences->find(manifestUrl);
    // ec is clear here: an empty result with ec clear means no record for this URL, with ec set an
    // unusable file.
    if (found == sequences->end()) return std::nullopt;
    return found->second;
}

bool recordAcceptedSequence(const base_filesystem& fs, const path& file, const std::string& manifestUrl,
                            std::uint64_t sequence, std::error_code& ec) {
    std::error_code readError;
    // An unreadable file counts as empty, so the rewrite then holds just this record.
    Sequences sequences = readAll(fs, file, readError).value_or(Sequences{});
    const auto found = sequences.find(manifestUrl);
    // With 7 stored, 5 and 7 succeed without a write, while 8 goes on to be saved.
    if (found != sequences.end() && found->second >= sequence) {
        ec.clear();
        return true;
    }
    sequences[manifestUrl] = sequence;

    // The rename below would replace a link to a file but fails on a link to a folder; a
    // link is removed either way, so nothing is ever written through one.
    if (readError == std::errc::too_many_symbolic_link_levels && !fs.remove(file, ec)) return false;
    velmora::filesystem::savefile save(fs, file, true);
    if (save.state != velmora::filesystem::savefile::opened) {
        ec = save.error ? save.error : std::make_error_code(std::errc::file_exists);
        return false;
    }
    const std::string text = reflection::json::toText(reflection::json::serialize(sequences), true) + "\n";
    // A failed write skips commit, so incomplete text is not put in the file's place.
    if (!save.write(text.data(), text.size()) || !save.commit()) {
        ec = save.error ? save.error : std::make_error_code(std::errc::io_error);
        return false;
    }
    ec.clear();
    return true;
}

}  // namespace signing
