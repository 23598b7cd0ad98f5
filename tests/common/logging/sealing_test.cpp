// Sealing and opening hidden log messages, without the rest of the log system.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logging/LogSealing.h"

namespace sealing = logging::sealing;

namespace {

// Gives the key in the hex form that the SealingSession constructor takes.
std::string publicHex(const sealing::ReaderKeys& keys) {
    return sealing::toHex(keys.publicKey.data(), keys.publicKey.size());
}

sealing::ReaderKeys newReader() {
    auto keys = sealing::generateReaderKeys();
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. After
    // a failure the default keys let the test run on to its end.
    EXPECT_TRUE(keys.has_value());
    return keys.value_or(sealing::ReaderKeys{});
}

// The hex part after "[DATA]": header, then nonce and box.
std::string hexOf(const std::string& sealed) { return sealed.substr(sealing::kSealedMarker.size()); }

}  // namespace

TEST(SealingKey, AcceptsExactlySixtyFourHexDigits) {
    const std::string good(64, 'a');
    EXPECT_TRUE(sealing::decodeKey(good).has_value());
    EXPECT_TRUE(sealing::decodeKey(std::string(32, 'A') + std::string(32, '0')).has_value());
    // Lengths 62 and 66 are whole bytes but not 32 of them. The others have the right length or a
    // stray space, which shows that spaces are not trimmed away.
    for (const std::string& bad : {std::string(), std::string(62, 'a'), std::string(66, 'a'),
                                   std::string(63, 'a') + "g", std::string(63, 'a') + " ",
                                   std::string(" ") + std::string(63, 'a')})
        EXPECT_FALSE(sealing::decodeKey(bad).has_value()) << "accepted \"" << bad << "\"";
}

TEST(SealingSession, SealsAnEmptyMessageIntoHeaderNonceAndBox) {
    const auto reader = newReader();
    sealing::SealingSession session(publicHex(reader));
    const std::string sealed = session.seal("");
    // 32-byte header, 24-byte nonce, 16-byte MAC: 64 + 80 hex digits.
    EXPECT_TRUE(std::regex_match(sealed, std::regex(R"(\[DATA\][0-9a-f]{144})"))) << sealed;
    // An empty message opens to an optional that holds "", which differs from the empty optional
    // returned on failure.
    EXPECT_EQ(sealing::open(sealed, reader), std::optional<std::string>(""));
}

TEST(SealingSession, SharesTheHeaderAndVariesTheBoxWithinOneSession) {
    const auto reader = newReader();
    sealing::SealingSession session(publicHex(reader));
    const std::string message = "token=5f3c; user \"Ann\"\twith\nnew line and \xc3\xa9";
    const std::string a = hexOf(session.seal(message));
    const std::string b = hexOf(session.seal(message));
    // The message has 43 bytes, as the last letter takes two in UTF-8, so the size is 64 + 2 * (24
    // + 16 + 43) = 230. The ASSERT also keeps the substr calls below within range.
    ASSERT_EQ(a.size(), 64u + 2 * (24 + 16 + message.size()));
    EXPECT_EQ(a.substr(0, 64), b.substr(0, 64));
    // The same text under the same header must still differ, because each message has its own
    // nonce.
    EXPECT_NE(a.substr(64), b.substr(64));
    // These strings have lost their "[DATA]" marker, while other tests pass it along; open() takes
    // both forms.
    EXPECT_EQ(sealing::open(a, reader), message);
    EXPECT_EQ(sealing::open(b, reader), message);

    // Another session (another process) has another header.
    sealing::SealingSession other(publicHex(reader));
    EXPECT_NE(hexOf(other.seal(message)).substr(0, 64), a.substr(0, 64));
}

TEST(SealingSession, FailsClosedOnAnUnusableKeyAndTriesAgainLater) {
    for (const std::string& bad : {std::string(), std::string("0123"), std::string(64, 'x'),
                                   std::string(64, '0') /* not a usable curve point */}) {
        sealing::SealingSession session(bad);
        // seal() answers with a fixed mark, so a caller can write the result to the log without
        // testing for an error and without exposing the message.
        EXPECT_EQ(session.seal("secret"), sealing::kSealFailed) << "key \"" << bad << "\"";
    }
    // A failed set-up is not remembered: the next message tries again.
    sealing::SealingSession session("");
    EXPECT_EQ(session.seal("secret"), sealing::kSealFailed);
    const auto reader = newReader();
    session.resetForTesting(publicHex(reader));
    EXPECT_EQ(sealing::open(session.seal("secret"), reader), "secret");
}

TEST(SealingSession, FirstMessagesFromManyThreadsShareOneSession) {
    const auto reader = newReader();
    sealing::SealingSession session(publicHex(reader));
    // Sized before the threads start, so each one writes its own element and the vector never
    // reallocates under them.
    std::vector<std::string> sealed(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < sealed.size(); ++i)
        threads.emplace_back([&, i] { sealed[i] = session.seal("thread " + std::to_string(i)); });
    for (auto& t : threads) t.join();
    std::set<std::string> headers;
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        headers.insert(hexOf(sealed[i]).substr(0, 64));
        EXPECT_EQ(sealing::open(sealed[i], reader), "thread " + std::to_string(i));
    }
    // The first calls race to set up the session. If two threads each did so, two different
    // headers would turn up here.
    EXPECT_EQ(headers.size(), 1u);
}

TEST(SealingOpen, RefusesAWrongKeyAndDamagedText) {
    const auto reader = newReader();
    sealing::SealingSession session(publicHex(reader));
    const std::string sealed = session.seal("the message");
    EXPECT_FALSE(sealing::open(sealed, newReader()).has_value());

    std::string flipped = sealed;
    // Replaces the last digit by a different one, whatever it was, so one byte of the box changes
    // and authentication must fail.
    flipped.back() = flipped.back() == '0' ? '1' : '0';
    // Two digits less is one whole byte less, so the hex is still well formed; the odd variant
    // below breaks the digit pairs instead.
    std::string shortened = sealed.substr(0, sealed.size() - 2);
    std::string odd = sealed.substr(0, sealed.size() - 1);
    std::string upper = sealed;
    // Index 10 lies past the 6-character marker, inside the header digits, and 'G' is not a hex
    // digit.
    upper[10] = 'G';
    // The final entry has 142 digits, or 71 bytes, one short of the 72 that header, nonce and MAC
    // need even for an empty message.
    for (const std::string& damaged : {flipped, shortened, odd, upper, std::string("[DATA]"),
                                       std::string("[DATA]") + std::string(142, '0')})
        EXPECT_FALSE(sealing::open(damaged, reader).has_value()) << damaged;
}

TEST(SealingReaderKeys, SecretKeyAloneGivesTheSamePair) {
    const auto reader = newReader();
    // The public half is computed from the secret one, so storing the secret is enough to read a
    // log.
    const auto again = sealing::readerKeysFromSecret(reader.secretKey);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->publicKey, reader.publicKey);
}

TEST(UnsealLine, ReplacesSealedMessagesAndKeepsEveryOtherLine) {
    const auto reader = newReader();
    sealing::SealingSession session(publicHex(reader));
    const std::string prefix = "[Info: 2024-03-05 14:07:09.123456: Widget.cpp(136)] ";
    const std::string sealedLine = prefix + session.seal("password=hunter2");

    std::string out;
    EXPECT_EQ(sealing::unsealLine(sealedLine, reader, out), sealing::LineKind::Opened);
    EXPECT_EQ(out, prefix + "password=hunter2");

    EXPECT_EQ(sealing::unsealLine(sealedLine, newReader(), out), sealing::LineKind::NotOpened);
    // The line is kept whole behind the mark, so it can still be opened later with the right key.
    EXPECT_EQ(out, std::string(sealing::kNotOpenedMark) + sealedLine);

    // None of these may be reported as NotOpened: the failure mark, a marker with no hex digits or
    // with words after it, and a marker without a prefix are ordinary text and come back
    // unchanged.
    for (const std::string& plain :
         {std::string(), prefix + "plain text", prefix + "[DATA SAVE FAILED]", prefix + "[DATA] is a word",
          prefix + "[DATA]", std::string("[DATA]abcdef"), prefix + "quoted [DATA]00ff in the middle",
          // A plain message that happens to end in the marker and hex digits, even a sealed
          // text quoted in one: only a marker right after the prefix starts a sealed message.
          prefix + "the value is [DATA]00ff", prefix + "copied " + session.seal("x")}) {
        EXPECT_EQ(sealing::unsealLine(plain, reader, out), sealing::LineKind::Plain) << plain;
        EXPECT_EQ(out, plain);
    }
}
