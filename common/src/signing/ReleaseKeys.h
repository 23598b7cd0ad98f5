// The operator's keys of signed releases: Ed25519 (libsodium crypto_sign) key pairs, the
// public keys a build trusts, and the secret-key file the publishing tool signs with.
//
// A public key is 32 bytes, written as 64 hex digits; the build setting of trusted keys is
// a comma-separated list of them, so that an operator can rotate keys (sign with the new
// one while clients in the field still trust both). A signature names its key by the key
// id: the first 16 hex digits of the SHA-256 of the key's 32 bytes, so a client picks the
// key to check with instead of trying each.
//
// The secret-key file holds one line, "tesselon-release-key ed25519 " and the 64 hex digits
// of the key's seed; a file that says anything else is refused, so a key of another tool
// (logseal's, say) is never taken for this one. It is created with mode 0600 and never
// replaces an existing file or link.
//
// Ownership: SigningKey owns its secret bytes and wipes them when destroyed (move only);
// PublicKey is a plain value. Threads: every function may be called from any thread
// (libsodium is started once, under its own lock).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace signing {

inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kKeyIdDigits = 16;
// The first word of a secret-key file.
inline constexpr std::string_view kKeyFileLabel = "tesselon-release-key ed25519 ";
// A secret-key file is one short line; anything larger is not read.
inline constexpr std::size_t kMaxKeyFileSize = 4096;

using Signature = std::array<unsigned char, kSignatureBytes>;

struct PublicKey {
    std::array<unsigned char, kPublicKeyBytes> bytes{};

    std::string hex() const;
    // 16 lower-case hex digits naming the key in a signed document.
    std::string id() const;
    bool operator==(const PublicKey&) const = default;
};

// Exactly 64 hex digits (either case); anything else gives an empty optional.
std::optional<PublicKey> parsePublicKey(std::string_view hex);

// The trusted keys of a build: public keys in hex separated by commas, blanks around each
// allowed. Empty (or blank) text gives no keys: releases are then not checked at all. A
// list with an entry that is not a key is refused whole, `error` naming the entry.
std::optional<std::vector<PublicKey>> parseTrustedKeys(std::string_view setting, std::string& error);

// Whether `signature` is the Ed25519 signature of `message` by `key`.
bool verifySignature(const PublicKey& key, std::string_view message, const Signature& signature);

class SigningKey {
public:
    // A fresh random key pair; empty when libsodium cannot start.
    static std::optional<SigningKey> generate();
    // The key pair of a stored seed.
    static std::optional<SigningKey> fromSeed(const std::array<unsigned char, kSeedBytes>& seed);

    SigningKey(SigningKey&& other) noexcept;
    SigningKey& operator=(SigningKey&& other) noexcept;
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    ~SigningKey();

    const PublicKey& publicKey() const { return public_; }
    Signature sign(std::string_view message) const;

private:
    SigningKey() = default;
    void wipe();

    // libsodium's secret key: the seed followed by the public key.
    std::array<unsigned char, 64> secret_{};
    PublicKey public_;
    friend bool writeSecretKeyFile(const std::string&, const SigningKey&, std::string&);
};

// Writes `key` to a new file `file` (see the file comment). False, with `error` saying why
// in one sentence, when the file exists (a link counts, even a dangling one) or cannot be
// written; nothing is left behind then.
bool writeSecretKeyFile(const std::string& file, const SigningKey& key, std::string& error);

// The key of a secret-key file; empty, with `error` saying why, when the file cannot be
// read or does not hold exactly one key in the format above.
std::optional<SigningKey> readSecretKeyFile(const std::string& file, std::string& error);

}  // namespace signing
