// Keys and documents for the signing tests: fixed key pairs (from fixed seeds, so a failure
// shows the same ids every run), a product manifest, and the signed statement of it.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "signing/ReleaseKeys.h"
#include "signing/SignedRelease.h"
#include "utils/SHA256.h"

namespace signing_test {

// The key pair whose seed is 32 bytes of `fill`.
inline signing::SigningKey fixedKey(unsigned char fill) {
    std::array<unsigned char, signing::kSeedBytes> seed{};
    seed.fill(fill);
    return *signing::SigningKey::fromSeed(seed);
}

// 2026-07-01T00:00:00Z: the "now" of every check, so expiry cases need no clock.
inline constexpr std::uint64_t kNow = 1782864000;

inline std::chrono::sys_seconds at(std::uint64_t seconds) {
    return std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

inline const std::string kManifest =
    "{\n  \"launcher-core-v2\" : [ { \"manifest\" : { \"sha1\" : \"1111111111111111111111111111111111111111\" } } ]\n}\n";
// The channel's content digests: the release manifest and one content.
inline const std::string kDigests = "{\n  \"1111111111111111111111111111111111111111\" : \"" + std::string(64, 'a') +
                                    "\",\n  \"2222222222222222222222222222222222222222\" : \"" + std::string(64, 'b') +
                                    "\"\n}\n";

// The statement a publisher would sign for `manifest` and kDigests on "release", valid for a day.
inline signing::ReleaseStatement statementFor(const std::string& manifest, std::uint64_t sequence = 5) {
    signing::ReleaseStatement statement;
    statement.channel = "release";
    statement.manifest = "linux.json";
    statement.manifestSha256 = SHA256::from_string(manifest);
    statement.digestsSha256 = SHA256::from_string(kDigests);
    statement.expires = kNow + 86400;
    statement.sequence = sequence;
    return statement;
}

inline std::string signedDocument(const signing::ReleaseStatement& statement,
                                  const std::vector<const signing::SigningKey*>& keys) {
    std::string error;
    const std::optional<std::string> text = signing::writeSignatureDocument(statement, keys, error);
    EXPECT_TRUE(text.has_value()) << error;
    return text.value_or("");
}

}  // namespace signing_test
