/*
 * Checks the store that remembers, for each manifest URL, the highest sequence accepted so far,
 * kept as one JSON object in a file. The read and record helpers of the fixture work on the real
 * disk inside a temporary folder, while tests that count or break file system calls wrap the same
 * disk in a failing_filesystem. Between them the tests hold three rules: a recorded sequence does
 * not go down, a damaged file gives an error on reading and is replaced by the next record, and a
 * failed write leaves the old file as it was.
 */
#include "signing/AcceptedSequences.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "filesystem/posix_filesystem.h"
#include "test_support/failing_filesystem.h"
#include "test_support/temp_dir.h"

namespace {

using velmora::filesystem::path;
using velmora::filesystem::posix_filesystem;
using velmora::test_support::failing_filesystem;
using velmora::test_support::fs_call;
using velmora::test_support::temp_dir;

const std::string kRelease = "https://u.example.com/v1/products/launcher/0000/linux.json";
const std::string kBeta = "https://u.example.com/v1/products/launcher/1111/linux.json";

class AcceptedSequences : public ::testing::Test {
protected:
    // The error code is handed back because an empty result has two meanings: nothing is recorded
    // (ec clear) or the file cannot be used (ec set).
    std::optional<std::uint64_t> read(const std::string& url, std::error_code& ec) const {
        return signing::readAcceptedSequence(disk, file, url, ec);
    }
    // An error code fails the test right here, so callers look at the returned flag alone. That
    // flag is also true when the sequence was not higher and nothing changed.
    bool record(const std::string& url, std::uint64_t sequence) const {
        std::error_code ec;
        const bool ok = signing::recordAcceptedSequence(disk, file, url, sequence, ec);
        EXPECT_FALSE(ec) << ec.message();
        return ok;
    }

    // tmp has to stay above file: members are initialised in the order of declaration, and file is
    // built from tmp.
    temp_dir tmp;
    posix_filesystem disk;
    path file = tmp / signing::kAcceptedSequencesFileName;
};

TEST_F(AcceptedSequences, NothingIsAcceptedBeforeTheFirstRecord) {
    // ec starts out set, so the test also shows that reading clears it: a file that does not exist
    // yet is no error.
    std::error_code ec = std::make_error_code(std::errc::io_error);
    EXPECT_EQ(read(kRelease, ec), std::nullopt);
    EXPECT_FALSE(ec) << ec.message();
}

TEST_F(AcceptedSequences, KeepsTheHighestSequenceOfEachManifestUrl) {
    ASSERT_TRUE(record(kRelease, 5));
    ASSERT_TRUE(record(kBeta, 3));
    // Recording 4 after 5 counts as a success, although 5 stays in the file.
    ASSERT_TRUE(record(kRelease, 4));
    std::error_code ec;
    EXPECT_EQ(read(kRelease, ec), 5u) << "a lower sequence never replaces a higher one";
    EXPECT_EQ(read(kBeta, ec), 3u);
    EXPECT_EQ(read("https://elsewhere/linux.json", ec), std::nullopt);
    // This is 2^64 - 1, the largest value of the type. It would be lost if the number went through
    // a double or a signed 64-bit integer on its way to the file and back.
    ASSERT_TRUE(record(kRelease, 18446744073709551615ull));
    EXPECT_EQ(read(kRelease, ec), 18446744073709551615ull);
    EXPECT_EQ(read(kBeta, ec), 3u);
    // Looks at the text on disk as well: the URL is the key and the sequence stands as a plain
    // number, without quotes.
    EXPECT_NE(tmp.read(signing::kAcceptedSequencesFileName).find("\"" + kBeta + "\" : 3"), std::string::npos)
        << tmp.read(signing::kAcceptedSequencesFileName);
}

TEST_F(AcceptedSequences, WritesNothingWhenTheSequenceIsNotHigher) {
    ASSERT_TRUE(record(kRelease, 5));
    // No failure is set, so the wrapper serves as a counter. The first record went straight to the
    // disk and is not in its counts.
    failing_filesystem fs(disk);
    // 5 is the boundary, equal to the recorded sequence, and 2 lies below it.
    for (std::uint64_t sequence : {5u, 2u}) {
        std::error_code ec;
        EXPECT_TRUE(signing::recordAcceptedSequence(fs, file, kRelease, sequence, ec)) << ec.message();
    }
    EXPECT_EQ(fs.calls(fs_call::rename), 0) << "a start that accepts the same document again writes nothing";
    EXPECT_EQ(fs.calls(fs_call::write_file), 0);
}

TEST_F(AcceptedSequences, ADamagedFileGivesAnErrorAndTheNextRecordReplacesIt) {
    // One kind of damage: make puts it where the record file belongs, and expected is the error
    // that reading it must give.
    struct Damage {
        const char* what;
        std::function<void()> make;
        std::errc expected;
    };
    // The lambdas run one by one in the loop below, not while the table is built, so each finds
    // the place emptied first. The oversized file is one byte above the limit.
    const std::vector<Damage> cases = {
        {"not JSON", [&] { tmp.write(signing::kAcceptedSequencesFileName, "{\"a\": "); }, std::errc::bad_message},
        {"a list", [&] { tmp.write(signing::kAcceptedSequencesFileName, "[5]"); }, std::errc::bad_message},
        {"a negative sequence", [&] { tmp.write(signing::kAcceptedSequencesFileName, "{\"" + kRelease + "\": -1}"); },
         std::errc::bad_message},
        {"a sequence as text", [&] { tmp.write(signing::kAcceptedSequencesFileName, "{\"" + kRelease + "\": \"7\"}"); },
         std::errc::bad_message},
        {"too large",
         [&] { tmp.write(signing::kAcceptedSequencesFileName, std::string(signing::kMaxAcceptedSequencesSize + 1, ' ')); },
         std::errc::file_too_large},
        {"a link to another file", [&] {
             // The target is a well-formed record, so a reader that followed the link would return
             // 99 instead of an error.
             tmp.write("elsewhere.json", "{\"" + kRelease + "\": 99}");
             tmp.symlink(signing::kAcceptedSequencesFileName, tmp.str("elsewhere.json"));
         }, std::errc::too_many_symbolic_link_levels},
        {"a link to a folder", [&] {
             // The expected error is the one for a link, not the one for a folder: the link itself
             // is judged, not what it points to.
             tmp.mkdirs("folder");
             tmp.symlink(signing::kAcceptedSequencesFileName, tmp.str("folder"));
         }, std::errc::too_many_symbolic_link_levels},
        {"a folder", [&] { tmp.mkdirs(signing::kAcceptedSequencesFileName); }, std::errc::invalid_argument},
    };
    for (const Damage& c : cases) {
        std::error_code ec;
        disk.recursive_remove(file, ec);
        c.make();
        EXPECT_EQ(read(kRelease, ec), std::nullopt) << c.what;
        EXPECT_EQ(ec, c.expected) << c.what << ": " << ec.message();
        if (c.expected == std::errc::invalid_argument) continue;  // a folder is not removed for the record
        EXPECT_TRUE(record(kRelease, 7)) << c.what;
        EXPECT_EQ(read(kRelease, ec), 7u) << c.what << ": " << ec.message();
        // symlink_status does not follow links, so a regular file here proves that the record took
        // the place of the link.
        EXPECT_EQ(disk.symlink_status(file, ec).type, velmora::filesystem::file_type::regular) << c.what;
    }
    EXPECT_EQ(tmp.read("elsewhere.json"), "{\"" + kRelease + "\": 99}") << "a link is never written through";
}

TEST_F(AcceptedSequences, AFailedWriteKeepsTheOldRecordAndLeavesNoTemporary) {
    ASSERT_TRUE(record(kRelease, 5));
    const std::string before = tmp.read(signing::kAcceptedSequencesFileName);
    for (const fs_call call : {fs_call::write_file, fs_call::rename, fs_call::open_file}) {
        // A new wrapper in each pass keeps the failure set for one call from reaching the next
        // pass.
        failing_filesystem fs(disk);
        // For open_file: the read goes through, the temporary is not made.
        fs.fail(call, ENOSPC, {}, call == fs_call::open_file ? 1 : 0);
        std::error_code ec;
        // The sequence must be above the recorded 5. With 5 or less the function would return true
        // without trying to write, and no failure would be met.
        EXPECT_FALSE(signing::recordAcceptedSequence(fs, file, kRelease, 6, ec));
        EXPECT_EQ(ec.value(), ENOSPC) << ec.message();
        EXPECT_EQ(tmp.read(signing::kAcceptedSequencesFileName), before);
        // Keep this suffix in step with the name the writer gives its temporary, because the check
        // also passes for a name that is not used.
        EXPECT_FALSE(tmp.exists(std::string(signing::kAcceptedSequencesFileName) + ".savefile0"));
    }
}

}  // namespace
