/*
 * Checks the streaming decoder for LZMA-alone data. Input goes to write in pieces, output arrives
 * in chunks through a callback, and finish tells whether the stream was complete. Most tests
 * compress generated data, run it through a decoder into a Sink, and compare the output and often
 * the exact text on stderr. A failed write or a reset puts the decoder back at the start, so the
 * same object can then read a new stream from its header.
 */
#include "utils/LZMADecoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/lzma_alone.h"
#include "utils/SHA1.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// A file that cannot be opened gives no bytes and no error here. The table test notices it through
// the recorded file sizes and the final row count.
std::string readData(const std::string& name) {
    std::ifstream in(std::string(VELMORA_TEST_DATA) + "/lzma/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// LZMA-alone bytes of `data` from the SDK's encoder: header (properties, size or all ones),
// then the stream, with or without the end marker.
std::string compress(const std::string& data, bool sizeInHeader, bool endMarker) {
    return velmora::test_support::lzma_alone(data, {.size_in_header = sizeInHeader, .end_marker = endMarker});
}

// The same size and seed give the same bytes on each run, as the output of mt19937 is fixed by the
// C++ standard.
std::string sampleData(std::size_t size, unsigned seed) {
    // Text-like runs mixed with noise, so that both literals and matches occur.
    std::mt19937 generator(seed);
    static const std::string words[] = {"launcher ", "manifest ", "release ", "component ", "\n", "sha1 "};
    std::string data;
    while (data.size() < size) {
        // About one step in four adds a random byte, the others a whole word.
        if (generator() % 4 == 0) {
            data.push_back(static_cast<char>(generator()));
        } else {
            data += words[generator() % 6];
        }
    }
    // The last word may run past the requested size, so the surplus is cut off.
    data.resize(size);
    return data;
}

// Collects the decoder's output and the largest chunk it was handed.
struct Sink {
    std::string data;
    std::size_t largestChunk = 0;
    // The callback keeps a pointer to this Sink, so the Sink must outlive the decoder and stay
    // where it is.
    LZMADecoder::Output callback() {
        return [this](std::string_view chunk) {
            data.append(chunk);
            largestChunk = std::max(largestChunk, chunk.size());
            return true;
        };
    }
};

// The starting values matter: with no input at all no write takes place and `written` stays true,
// while `finished` is true only after finish has said so.
struct Outcome {
    bool written = true;
    bool finished = false;
    std::string output;
    std::string errors;
};

// Feeds the input in pieces of the given size, which must not be zero unless the input is empty,
// or the loop would not advance.
Outcome decode(const std::string& input, std::size_t piece) {
    Sink sink;
    LZMADecoder decoder(sink.callback());
    Outcome outcome;
    // Capturing spans the writes and finish, so `errors` holds the messages of both.
    CaptureStderr();
    for (std::size_t at = 0; at < input.size() && outcome.written; at += piece) {
        outcome.written = decoder.write(input.data() + at, std::min(piece, input.size() - at));
    }
    // A failed write has already reset the decoder, so finish is not asked and `finished` stays
    // false.
    if (outcome.written) outcome.finished = decoder.finish();
    outcome.errors = GetCapturedStderr();
    outcome.output = sink.data;
    return outcome;
}

// expected.tsv: one row per file of XZ Utils' test set.
TEST(LZMADecoder, AcceptsExactlyTheXzTestFilesThatEndWithTheEndMarker) {
    std::istringstream table(readData("expected.tsv"));
    std::string line;
    std::getline(table, line);  // column names
    int files = 0;
    while (std::getline(table, line)) {
        std::vector<std::string> cells;
        std::istringstream row(line);
        for (std::string cell; std::getline(row, cell, '\t');) cells.push_back(cell);
        // Cells up to index 7 are read below, so a short row has to end the test here.
        ASSERT_GE(cells.size(), 9u) << line;
        const std::string& file = cells[0];
        // Our streams must carry the end marker, also with a known size (xz accepts one
        // without it): good-known_size-without_eopm is refused at finish.
        const bool accept = cells[2] == "accept" && cells[7] == "yes";
        const std::string input = readData(file);
        // Compared before decoding, so that a missing or altered data file is not mistaken for a
        // decoder error.
        ASSERT_EQ(std::to_string(input.size()), cells[1]) << file;
        // Once as a whole and once byte by byte, which makes the decoder stop and resume at each
        // position of the stream.
        for (std::size_t piece : {input.size(), std::size_t{1}}) {
            const Outcome outcome = decode(input, piece);
            EXPECT_EQ(outcome.written && outcome.finished, accept)
                << file << " in pieces of " << piece << ", stderr: " << outcome.errors;
            if (accept) {
                EXPECT_EQ(std::to_string(outcome.output.size()), cells[5]) << file;
                EXPECT_EQ(SHA1::from_string(outcome.output), cells[6]) << file;
                EXPECT_EQ(outcome.errors, "") << file;
            }
        }
        ++files;
    }
    // Without this count, a missing or shortened table would pass with few rows or none.
    EXPECT_EQ(files, 8);
}

// Complete output is not enough for success: the callback has received everything by the time
// finish refuses, so a caller must wait for finish before relying on the data.
TEST(LZMADecoder, RefusesAKnownSizeWithoutEndMarkerAtFinish) {
    const Outcome outcome = decode(readData("good-known_size-without_eopm.lzma"), 1000);
    EXPECT_TRUE(outcome.written);
    EXPECT_FALSE(outcome.finished);
    EXPECT_EQ(outcome.output, "Hello\nWorld!\n") << "the bytes themselves all came out";
    EXPECT_EQ(outcome.errors, "LZMA finishing with bad status: 4\n");
}

TEST(LZMADecoder, RoundTripsDataOfManySizesWhateverThePieces) {
    // The sizes lie on both sides of 65536, the largest chunk the decoder may hand out, and
    // include an empty stream.
    for (std::size_t size : {0u, 1u, 1000u, 65535u, 65536u, 65537u, 200000u}) {
        const std::string data = sampleData(size, static_cast<unsigned>(size));
        for (bool sizeInHeader : {true, false}) {
            const std::string input = compress(data, sizeInHeader, true);
            // Pieces of 7 bytes are shorter than the 13-byte header, so the header itself arrives
            // in several writes.
            for (std::size_t piece : {input.size(), std::size_t{7}, std::size_t{4096}}) {
                if (size > 70000 && piece == 7) continue;  // the byte-wise feeding is covered by the smaller sizes
                Sink sink;
                LZMADecoder decoder(sink.callback());
                bool written = true;
                for (std::size_t at = 0; at < input.size() && written; at += piece) {
                    written = decoder.write(input.data() + at, std::min(piece, input.size() - at));
                }
                const std::string context = std::to_string(size) + " bytes, size " +
                                            (sizeInHeader ? "known" : "unknown") + ", pieces of " +
                                            std::to_string(piece);
                EXPECT_TRUE(written) << context;
                EXPECT_TRUE(decoder.finish()) << context;
                // Compared inside EXPECT_TRUE, so that a failure prints the context and not up to
                // 200000 bytes of data.
                EXPECT_TRUE(sink.data == data) << context << ": got " << sink.data.size() << " bytes";
                EXPECT_LE(sink.largestChunk, 65536u) << context;
            }
        }
    }
}

TEST(LZMADecoder, FinishesAKnownSizeThatIsAMultipleOfTheChunkSize) {
    // The last chunk fills the buffer exactly; the end marker behind it must still be read.
    for (std::size_t size : {65536u, 131072u}) {
        const std::string data = sampleData(size, 9);
        // The first piece size is larger than the whole input, so everything arrives in one write;
        // the second spreads it over many.
        for (std::size_t piece : {std::size_t{1} << 20, std::size_t{1000}}) {
            const Outcome outcome = decode(compress(data, true, true), piece);
            EXPECT_TRUE(outcome.written && outcome.finished)
                << size << " bytes in pieces of " << piece << ", stderr: " << outcome.errors;
            EXPECT_TRUE(outcome.output == data) << size << " bytes";
        }
    }
}

TEST(LZMADecoder, DecodesAStreamFedOneByteAtATime) {
    const std::string data = sampleData(3000, 1);
    const std::string input = compress(data, false, true);
    // Two equal outputs could both be wrong, so the next line also compares with the original
    // data.
    EXPECT_EQ(decode(input, 1).output, decode(input, input.size()).output);
    EXPECT_EQ(decode(input, 1).output, data);
}

TEST(LZMADecoder, DecodesAHeaderSplitOverTwoWrites) {
    const std::string data = sampleData(5000, 2);
    const std::string input = compress(data, true, true);
    // The header has 13 bytes: the splits fall inside it, one byte before its end, exactly at its
    // end and one byte after it.
    for (std::size_t split : {1u, 5u, 12u, 13u, 14u}) {
        Sink sink;
        LZMADecoder decoder(sink.callback());
        EXPECT_TRUE(decoder.write(input.substr(0, split))) << "split at " << split;
        EXPECT_TRUE(decoder.write(input.substr(split))) << "split at " << split;
        EXPECT_TRUE(decoder.finish()) << "split at " << split;
        EXPECT_TRUE(sink.data == data) << "split at " << split;
    }
}

TEST(LZMADecoder, IgnoresInputAfterTheLastByteOfAKnownSize) {
    const std::string data = sampleData(2000, 3);
    // The piece size puts the stream and the trailing bytes into the same write. With an unknown
    // size, extra bytes are an error instead, as the failure table below shows.
    const Outcome outcome = decode(compress(data, true, true) + "trailing bytes", 1 << 20);
    EXPECT_TRUE(outcome.written);
    EXPECT_TRUE(outcome.finished);
    EXPECT_TRUE(outcome.output == data);
}

// Each failure: what write or finish says, and exactly what reaches stderr.
TEST(LZMADecoder, ReportsEachFailureOnStandardError) {
    const std::string data = sampleData(2000, 4);
    const std::string good = compress(data, false, true);

    std::string badProperties = good;
    // The byte holds (pb * 5 + lp) * 9 + lc, at most (4 * 5 + 4) * 9 + 8 = 224, so 225 is the
    // first value that is not valid.
    badProperties[0] = static_cast<char>(225);  // lc/lp/pb beyond 9 * 5 * 5

    // The end marker comes five bytes before the size in the header runs out.
    std::string shortOfItsSize = compress(data, true, true);
    // Byte 5 is the lowest byte of the little-endian size. 2000 is 0x7D0, so 0xD0 becomes 0xD5
    // without a carry and the header claims 2005 bytes.
    shortOfItsSize[5] = static_cast<char>(shortOfItsSize[5] + 5);

    std::string corrupt = good;
    // Starts behind the header, so the header is still accepted and the error arises while
    // decoding. XOR with a nonzero value is sure to change each byte it touches.
    for (std::size_t i = 20; i < corrupt.size(); i += 7) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5A);

    // Dictionary sizes just at and just above the limit (little-endian, header bytes 1 to 4).
    auto withDictionary = [&good](std::uint32_t size) {
        std::string input = good;
        // Lowest byte first: 0x01020304 is stored as 04 03 02 01. Its four bytes differ, so a
        // wrong byte order would show in the check below.
        for (int i = 0; i < 4; ++i) input[1 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
        return input;
    };
    // The limit itself is allowed, and a larger declared dictionary does not change the output.
    // One byte more is refused in the table below.
    const Outcome atTheLimit = decode(withDictionary(LZMADecoder::maxDictionarySize), good.size());
    EXPECT_TRUE(atTheLimit.written && atTheLimit.finished) << atTheLimit.errors;
    EXPECT_EQ(atTheLimit.output, data);
    // What a stream will map, read from its header before decoding (the updater's budget).
    EXPECT_EQ(LZMADecoder::dictionarySize(withDictionary(0x01020304)), 0x01020304u);
    // One byte short of a full header, so there is no size to report yet.
    EXPECT_EQ(LZMADecoder::dictionarySize(good.substr(0, LZMADecoder::headerSize - 1)), std::nullopt);

    struct Case {
        const char* name;
        std::string input;
        std::string errors;
    };
    // Failures during write also print the reset line. In the last row the writes succeed and only
    // finish refuses, so that line is absent.
    const std::vector<Case> cases = {
        {"properties the SDK rejects", badProperties,
         "Unsupported data - does not seem to be LZMA Alone\nUnLZMA failed: resetting state.\n"},
        {"a dictionary above 64 MiB", withDictionary(LZMADecoder::maxDictionarySize + 1),
         "LZMA dictionary too large: 67108865 bytes, at most 67108864 are accepted\nUnLZMA failed: resetting state.\n"},
        {"bytes after the end marker of an unknown size", good + "x",
         "Something even worse happened with LZMA: 0\nUnLZMA failed: resetting state.\n"},
        {"bytes after an end marker that came before the known size", shortOfItsSize + "x",
         "Something bad happened with LZMA: 1\nUnLZMA failed: resetting state.\n"},
        {"a corrupt stream", corrupt, "LZMA error from LzmaDec_DecodeToBuf: 1\nUnLZMA failed: resetting state.\n"},
        {"an unknown size without end marker", compress(data, false, false),
         "LZMA finishing with bad status: 3\n"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = decode(c.input, c.input.size());
        // Either step may be the one that refuses; the expected text shows which.
        EXPECT_FALSE(outcome.written && outcome.finished) << c.name;
        EXPECT_EQ(outcome.errors, c.errors) << c.name;
    }
}

// 100000 bytes need more than one chunk, so refusing the first one of 65536 bytes shows that
// decoding does not go on to the rest.
TEST(LZMADecoder, StopsAndResetsWhenTheOutputRefusesAChunk) {
    const std::string data = sampleData(100000, 5);
    const std::string input = compress(data, true, true);
    int calls = 0;
    bool accept = false;
    std::string received;
    LZMADecoder decoder([&](std::string_view chunk) {
        ++calls;
        // Returns before appending, so `received` ends up holding only the second, accepted run.
        if (!accept) return false;
        received.append(chunk);
        return true;
    });
    CaptureStderr();
    EXPECT_FALSE(decoder.write(input));
    EXPECT_EQ(GetCapturedStderr(),
              "LZMA node failed to pass extracted data further. Size: 65536\nUnLZMA failed: resetting state.\n");
    EXPECT_EQ(calls, 1) << "decoding must stop at the refused chunk";
    EXPECT_FALSE(decoder.finish()) << "the decoder was reset";

    // After the reset the same decoder takes a new stream from its header on.
    accept = true;
    EXPECT_TRUE(decoder.write(input));
    EXPECT_TRUE(decoder.finish());
    EXPECT_TRUE(received == data);
}

TEST(LZMADecoder, FailsWithoutAnOutputCallback) {
    // A missing callback counts as a refused chunk: the write fails with a message instead of
    // calling through null. The 3 in that message is the length of "abc".
    LZMADecoder decoder(nullptr);
    CaptureStderr();
    EXPECT_FALSE(decoder.write(compress("abc", true, true)));
    EXPECT_EQ(GetCapturedStderr(),
              "LZMA node failed to pass extracted data further. Size: 3\nUnLZMA failed: resetting state.\n");
}

// Neither an unused decoder nor one with a partial header may report success, and empty writes in
// between change nothing. These refusals print no message.
TEST(LZMADecoder, DoesNotFinishBeforeAStreamWasRead) {
    Sink sink;
    LZMADecoder decoder(sink.callback());
    CaptureStderr();
    EXPECT_FALSE(decoder.finish());
    EXPECT_TRUE(decoder.write(nullptr, 0));
    // The length is given explicitly, since a plain C string would end at the first zero byte.
    EXPECT_TRUE(decoder.write(std::string_view("\x5d\0\0", 3)));
    EXPECT_TRUE(decoder.write(nullptr, 0));
    EXPECT_FALSE(decoder.finish()) << "only part of the header";
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(LZMADecoder, StartsOverAfterResetAndFail) {
    const std::string data = sampleData(3000, 6);
    const std::string input = compress(data, true, true);
    Sink sink;
    LZMADecoder decoder(sink.callback());
    EXPECT_TRUE(decoder.write(input.substr(0, input.size() / 2)));
    decoder.reset();
    // reset affects only the decoder. Chunks already handed out stay in the sink, so the test has
    // to drop them itself.
    sink.data.clear();
    EXPECT_TRUE(decoder.write(input));
    EXPECT_TRUE(decoder.finish());
    EXPECT_TRUE(sink.data == data);

    CaptureStderr();
    // fail prints the message and resets, so finish is false afterwards although the stream before
    // it had been completed.
    decoder.fail();
    EXPECT_EQ(GetCapturedStderr(), "UnLZMA failed: resetting state.\n");
    EXPECT_FALSE(decoder.finish());
}

}  // namespace
