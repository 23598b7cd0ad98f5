// Sealing of hidden log messages, and opening them again for whoever holds the private key.
//
// A hidden statement must never reach the log file in plain text. Its message is sealed for
// one reader whose X25519 public key is fixed at build time (64 hex digits):
//   - once per process a fresh key pair is made and the client session keys are derived
//     against the reader's key (libsodium crypto_kx); the fresh public key is the header the
//     reader needs to derive the same keys, so it is the same in every sealed line of a run;
//   - per message a key is derived from the transmit key (crypto_kdf, subkey 0, context
//     "Launcher") and the message is boxed with crypto_secretbox under a fresh random nonce.
// The sealed form is "[DATA]" + hex(32-byte header) + hex(24-byte nonce + box), lower case;
// the box is the message length + 16 bytes, so an empty message gives 64 + 80 hex digits.
// Any failure gives "[DATA SAVE FAILED]", and the next message tries the set-up again.
//
// Ownership: processSession() is created on first use and never destroyed; other objects
// are plain values.
// Threads: SealingSession::seal may be called from any thread at once (the one-time set-up
// is serialised); resetForTesting must not run while another thread seals.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace logging::sealing {

inline constexpr std::string_view kSealedMarker = "[DATA]";
inline constexpr std::string_view kSealFailed = "[DATA SAVE FAILED]";
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kMacBytes = 16;

using Key = std::array<unsigned char, kKeyBytes>;

// The key from exactly 64 hex digits (either case); anything else gives an empty optional.
std::optional<Key> decodeKey(std::string_view hex);
// Lower-case hex of a byte range.
std::string toHex(const unsigned char* data, std::size_t size);

// One writer session against one reader public key.
class SealingSession {
public:
    explicit SealingSession(std::string readerPublicKeyHex);
    ~SealingSession();
    SealingSession(const SealingSession&) = delete;
    SealingSession& operator=(const SealingSession&) = delete;

    // "[DATA]" + header + nonce and box in hex, or "[DATA SAVE FAILED]".
    std::string seal(std::string_view message);

    // Takes another reader key and forgets the session, so the next seal starts a new one.
    void resetForTesting(std::string readerPublicKeyHex);

private:
    bool setUp();  // under setupMutex_

    std::mutex setupMutex_;
    std::atomic<bool> initialized_{false};
    std::string readerKeyHex_;
    Key header_{};
    Key transmitKey_{};
};

// The session of the process, against the build setting logSealingPublicKey.
SealingSession& processSession();

// The reader's side.
struct ReaderKeys {
    Key publicKey{};
    Key secretKey{};
};

// A new reader key pair; empty when libsodium cannot start.
std::optional<ReaderKeys> generateReaderKeys();
// The pair of a stored secret key (the public key is recomputed from it).
std::optional<ReaderKeys> readerKeysFromSecret(const Key& secretKey);

// The plain text of a sealed form (with or without its leading "[DATA]"); empty when the
// text is malformed or the keys cannot open it.
std::optional<std::string> open(std::string_view sealed, const ReaderKeys& keys);

// One log line in, one line out (no line ending either way).
enum class LineKind { Plain, Opened, NotOpened };
inline constexpr std::string_view kNotOpenedMark = "[NOT OPENED] ";
// A line whose message is a sealed form ("] [DATA]" followed by hex digits up to the end)
// is written with the plain text in place of the sealed form (Opened); when the keys cannot
// open it, the whole line is kept and kNotOpenedMark put in front (NotOpened); every other
// line is copied unchanged (Plain).
LineKind unsealLine(std::string_view line, const ReaderKeys& keys, std::string& out);

}  // namespace logging::sealing
