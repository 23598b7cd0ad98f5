/*
 * Encrypts log messages so that only the holder of the reader's secret key can read them, and
 * opens them again. A session makes a one-off key pair on first use, agrees a transmit key with
 * the reader's public key, and puts its own public key, the header, in front of each sealed text.
 * The reading side repeats the agreement from that header and its own secret key, arriving at the
 * same message key. Both sides must therefore use the same key derivation and byte layout;
 * unsealLine applies this to whole log lines.
 */
#include "logging/LogSealing.h"

#include <sodium.h>

#include <utility>
#include <vector>

#include "buildsettings/BuildSettings.h"

namespace logging::sealing {

namespace {

// crypto_kdf takes exactly eight context bytes; "Launcher" is eight characters.
constexpr char kContext[crypto_kdf_CONTEXTBYTES + 1] = "Launcher";
static_assert(sizeof(kContext) - 1 == crypto_kdf_CONTEXTBYTES);
// One Key type serves as public, secret, session and secretbox key, so these sizes have to agree
// with each other as well as with libsodium.
static_assert(kKeyBytes == crypto_kx_PUBLICKEYBYTES && kKeyBytes == crypto_kx_SECRETKEYBYTES);
static_assert(kKeyBytes == crypto_kx_SESSIONKEYBYTES && kKeyBytes == crypto_secretbox_KEYBYTES);
static_assert(kNonceBytes == crypto_secretbox_NONCEBYTES);
static_assert(kMacBytes == crypto_secretbox_MACBYTES);

// sodium_init returns 0 the first time and 1 when already initialised, so every entry point can
// call this without tracking who came first.
bool startSodium() { return sodium_init() >= 0; }

// Wipes a key when it goes out of scope, whichever way the function leaves.
struct WipedKey {
    Key bytes{};
    ~WipedKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Takes exactly 64 hex digits of either case. The digits are checked up front, so separators or
// stray characters give nullopt instead of a partly filled key.
std::optional<Key> decodeKey(std::string_view hex) {
    if (hex.size() != 2 * kKeyBytes) return std::nullopt;
    for (char c : hex)
        if (!isHexDigit(c)) return std::nullopt;
    Key key{};
    size_t length = 0;
    if (sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &length, nullptr) != 0 ||
        length != key.size())
        return std::nullopt;
    return key;
}

std::string toHex(const unsigned char* data, std::size_t size) {
    // sodium_bin2hex also writes a terminating zero, so the buffer has one extra byte that is
    // dropped afterwards; 2 bytes need 5 characters and leave 4.
    std::string text(2 * size + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), data, size);
    text.pop_back();
    return text;
}

SealingSession::SealingSession(std::string readerPublicKeyHex)
    : readerKeyHex_(std::move(readerPublicKeyHex)) {}

SealingSession::~SealingSession() {
    sodium_memzero(transmitKey_.data(), transmitKey_.size());
}

// Runs with setupMutex_ held by seal. Results stay in locals until every step has worked, so a
// failure leaves the session not set up and the next seal tries again. The one-off secret key is
// wiped on return; only the transmit key and the public header are kept.
bool SealingSession::setUp() {
    if (!startSodium()) return false;
    const std::optional<Key> readerKey = decodeKey(readerKeyHex_);
    if (!readerKey) return false;

    WipedKey secret, receive, transmit;
    Key header{};
    if (crypto_kx_keypair(header.data(), secret.bytes.data()) != 0) return false;
    // Fails for a reader key that is not a usable curve point (all zeros, say).
    if (crypto_kx_client_session_keys(receive.bytes.data(), transmit.bytes.data(), header.data(),
                                      secret.bytes.data(), readerKey->data()) != 0)
        return false;
    header_ = header;
    transmitKey_ = transmit.bytes;
    // Stored last with release: a thread that sees true through the acquire load in seal also sees
    // the finished header_ and transmitKey_.
    initialized_.store(true, std::memory_order_release);
    return true;
}

std::string SealingSession::seal(std::string_view message) {
    // Once set up, sealing takes no lock. The second check under the mutex keeps two threads
    // making their first call together from each generating a key pair, which would replace the
    // header and key the other is using.
    if (!initialized_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(setupMutex_);
        if (!initialized_.load(std::memory_order_relaxed) && !setUp()) return std::string(kSealFailed);
    }

    // Subkey number 0 and the fixed context give the same message key for the whole session, so it
    // is the fresh random nonce that keeps two messages from sharing a key stream. Changing either
    // value here requires the same change in open.
    WipedKey messageKey;
    if (crypto_kdf_derive_from_key(messageKey.bytes.data(), messageKey.bytes.size(), 0, kContext,
                                   transmitKey_.data()) != 0)
        return std::string(kSealFailed);

    // Layout is nonce, MAC, ciphertext. A 5-byte message takes 24 + 16 + 5 = 45 bytes, or 90 hex
    // digits, and the 32-byte header adds 64 before them.
    std::vector<unsigned char> sealed(kNonceBytes + kMacBytes + message.size());
    unsigned char* nonce = sealed.data();
    randombytes_buf(nonce, kNonceBytes);
    if (crypto_secretbox_easy(nonce + kNonceBytes, reinterpret_cast<const unsigned char*>(message.data()),
                              message.size(), nonce, messageKey.bytes.data()) != 0)
        return std::string(kSealFailed);

    std::string text(kSealedMarker);
    text += toHex(header_.data(), header_.size());
    text += toHex(sealed.data(), sealed.size());
    return text;
}

// Must not overlap a seal on another thread, since seal reads the key and header outside the mutex
// once set up. The next seal builds a new key pair for the new reader key.
void SealingSession::resetForTesting(std::string readerPublicKeyHex) {
    std::lock_guard<std::mutex> lock(setupMutex_);
    initialized_.store(false, std::memory_order_relaxed);
    sodium_memzero(transmitKey_.data(), transmitKey_.size());
    header_ = Key{};
    readerKeyHex_ = std::move(readerPublicKeyHex);
}

SealingSession& processSession() {
    // Never destroyed: a hidden statement from another static destructor must still find a
    // whole session, not one whose keys were wiped.
    static SealingSession* const session = new SealingSession(velmora::buildSettings().logSealingPublicKey);
    return *session;
}

std::optional<ReaderKeys> generateReaderKeys() {
    if (!startSodium()) return std::nullopt;
    ReaderKeys keys;
    if (crypto_kx_keypair(keys.publicKey.data(), keys.secretKey.data()) != 0) return std::nullopt;
    return keys;
}

std::optional<ReaderKeys> readerKeysFromSecret(const Key& secretKey) {
    if (!startSodium()) return std::nullopt;
    ReaderKeys keys;
    keys.secretKey = secretKey;
    // crypto_kx key pairs are X25519 pairs: the public key is the scalar times the base point.
    if (crypto_scalarmult_base(keys.publicKey.data(), keys.secretKey.data()) != 0) return std::nullopt;
    return keys;
}

// The marker is optional, so both a bare hex text and one cut from a log line are accepted.
// Malformed input, a wrong key and altered data all give nullopt, with no partial text.
std::optional<std::string> open(std::string_view sealed, const ReaderKeys& keys) {
    if (sealed.substr(0, kSealedMarker.size()) == kSealedMarker) sealed.remove_prefix(kSealedMarker.size());
    // 32 + 24 + 16 = 72 bytes, so at least 144 hex digits; exactly that many is a sealed empty
    // message. This bound also keeps the size subtractions below from wrapping around.
    constexpr std::size_t minimumBytes = kKeyBytes + kNonceBytes + kMacBytes;
    if (sealed.size() % 2 != 0 || sealed.size() < 2 * minimumBytes) return std::nullopt;
    for (char c : sealed)
        if (!isHexDigit(c)) return std::nullopt;
    if (!startSodium()) return std::nullopt;

    std::vector<unsigned char> bytes(sealed.size() / 2);
    size_t length = 0;
    if (sodium_hex2bin(bytes.data(), bytes.size(), sealed.data(), sealed.size(), nullptr, &length, nullptr) != 0 ||
        length != bytes.size())
        return std::nullopt;

    const unsigned char* header = bytes.data();
    const unsigned char* nonce = header + kKeyBytes;
    const unsigned char* box = nonce + kNonceBytes;
    const std::size_t boxSize = bytes.size() - kKeyBytes - kNonceBytes;

    // The writer's transmit key is the reader's receive key.
    WipedKey receive, transmit, messageKey;
    // The reader takes the server role because the writer took the client role; with equal roles
    // the derived keys would not match.
    if (crypto_kx_server_session_keys(receive.bytes.data(), transmit.bytes.data(), keys.publicKey.data(),
                                      keys.secretKey.data(), header) != 0)
        return std::nullopt;
    if (crypto_kdf_derive_from_key(messageKey.bytes.data(), messageKey.bytes.size(), 0, kContext,
                                   receive.bytes.data()) != 0)
        return std::nullopt;

    std::string plain(boxSize - kMacBytes, '\0');
    // The MAC is verified before anything is decrypted. A changed header fails here too, because
    // crypto_kx mixes both public keys into the session keys.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), box, boxSize, nonce,
                                   messageKey.bytes.data()) != 0)
        return std::nullopt;
    return plain;
}

LineKind unsealLine(std::string_view line, const ReaderKeys& keys, std::string& out) {
    // Hex digits hold no '[', so only the last marker of a line can be followed by hex up to
    // its end; the prefix of a log line ends with "] ".
    const std::size_t marker = line.rfind(kSealedMarker);
    // The test for marker >= 2 protects marker - 2 from wrapping when the marker starts the line.
    // A marker with nothing after it counts as plain text.
    bool sealedLine = marker != std::string_view::npos && marker >= 2 && line.substr(marker - 2, 2) == "] " &&
                      line.size() > marker + kSealedMarker.size();
    // Pass the line without its line break: a trailing carriage return or line feed is not a hex
    // digit and would make a sealed line Plain.
    if (sealedLine)
        for (char c : line.substr(marker + kSealedMarker.size()))
            if (!isHexDigit(c)) {
                sealedLine = false;
                break;
            }
    if (!sealedLine) {
        out.assign(line);
        return LineKind::Plain;
    }
    if (std::optional<std::string> plain = open(line.substr(marker), keys)) {
        out.assign(line.substr(0, marker));
        out += *plain;
        // Wipes only the temporary copy; the readable text lives on in out, which belongs to the
        // caller.
        sodium_memzero(plain->data(), plain->size());
        return LineKind::Opened;
    }
    // The whole original line is kept behind the mark, so it can still be opened later with the
    // right key.
    out.assign(kNotOpenedMark);
    out += line;
    return LineKind::NotOpened;
}

}  // namespace logging::sealing
