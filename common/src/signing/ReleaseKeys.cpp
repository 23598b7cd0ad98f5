/*
 * Makes, stores and uses Ed25519 keys through libsodium. Public keys come from hex text and check
 * signatures; a signing key comes from the random generator or from a seed, and its file keeps
 * only the seed, from which fromSeed rebuilds the whole pair. The functions that make a key or
 * check a signature start libsodium first and fail if it cannot start. The file functions report
 * failure through an error text, and wipe the buffers that held the secret text.
 */
#include "signing/ReleaseKeys.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "filesystem/retry.h"
#include "signing/Hex.h"
#include "utils/SHA256.h"

namespace signing {

// The header states these sizes without including sodium.h; a libsodium that disagrees stops the
// build here rather than overrunning the arrays.
static_assert(kPublicKeyBytes == crypto_sign_PUBLICKEYBYTES);
static_assert(kSeedBytes == crypto_sign_SEEDBYTES);
static_assert(kSignatureBytes == crypto_sign_BYTES);
static_assert(64 == crypto_sign_SECRETKEYBYTES);

namespace {

using velmora::filesystem::retry_interrupted;

// sodium_init gives 0 on the first start, 1 when already started and -1 on failure, so repeated
// calls are fine.
bool startSodium() { return sodium_init() >= 0; }

// Strips spaces and tabs only; a line break stays in the text and makes a key entry invalid.
std::string trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

std::string failure(const std::string& what, const std::string& file, int error) {
    return what + " " + file + ": " + std::strerror(error);
}

// The one loop over write(2) of this file: all bytes, EINTR retried.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = retry_interrupted([&] { return ::write(fd, data.data(), data.size()); });
        if (n < 0) return false;
        // write may take fewer bytes than offered; the rest goes out on the next pass.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Wipes a secret held in a string when it goes out of scope, whichever way the function leaves.
struct WipedText {
    std::string text;
    ~WipedText() { sodium_memzero(text.data(), text.size()); }
};

}  // namespace

std::string PublicKey::hex() const { return toHex(bytes.data(), bytes.size()); }

// Hashes the 32 raw bytes, not their hex text, and keeps the first 16 digits of the digest.
std::string PublicKey::id() const {
    SHA256 sha;
    sha.update(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return sha.final().substr(0, kKeyIdDigits);
}

std::optional<PublicKey> parsePublicKey(std::string_view hex) {
    PublicKey key;
    if (!decodeHex(hex, key.bytes.data(), key.bytes.size())) return std::nullopt;
    return key;
}

std::optional<std::vector<PublicKey>> parseTrustedKeys(std::string_view setting, std::string& error) {
    std::vector<PublicKey> keys;
    // Blank text must be caught here: the loop below would read it as one empty entry and refuse
    // it.
    if (trimmed(setting).empty()) return keys;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = setting.find(',', start);
        // Without a further comma the count is npos, which substr cuts to the end of the text. An
        // empty entry is refused too: a valid key followed by a trailing comma fails as trusted
        // key 2.
        const std::string entry = trimmed(setting.substr(start, comma == std::string_view::npos ? comma : comma - start));
        const std::optional<PublicKey> key = parsePublicKey(entry);
        if (!key) {
            error = "trusted key " + std::to_string(keys.size() + 1) + " (\"" + entry +
                    "\") is not a public key of 64 hexadecimal digits";
            return std::nullopt;
        }
        keys.push_back(*key);
        if (comma == std::string_view::npos) return keys;
        start = comma + 1;
    }
}

bool verifySignature(const PublicKey& key, std::string_view message, const Signature& signature) {
    // A library that cannot start counts as a failed check, so nothing is accepted unverified.
    if (!startSodium()) return false;
    return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key.bytes.data()) == 0;
}

std::optional<SigningKey> SigningKey::generate() {
    if (!startSodium()) return std::nullopt;
    SigningKey key;
    if (crypto_sign_keypair(key.public_.bytes.data(), key.secret_.data()) != 0) return std::nullopt;
    return key;
}

std::optional<SigningKey> SigningKey::fromSeed(const std::array<unsigned char, kSeedBytes>& seed) {
    if (!startSodium()) return std::nullopt;
    SigningKey key;
    if (crypto_sign_seed_keypair(key.public_.bytes.data(), key.secret_.data(), seed.data()) != 0) return std::nullopt;
    return key;
}

// Moving a std::array of bytes copies it, so the source has to be wiped to leave one holder of the
// secret. The source keeps its public key but can no longer sign usefully.
SigningKey::SigningKey(SigningKey&& other) noexcept : secret_(other.secret_), public_(other.public_) { other.wipe(); }

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
    // Without this test, assigning a key to itself would wipe its own secret.
    if (this != &other) {
        secret_ = other.secret_;
        public_ = other.public_;
        other.wipe();
    }
    return *this;
}

SigningKey::~SigningKey() { wipe(); }

// sodium_memzero is used because a plain memset of memory about to die may be optimized away.
void SigningKey::wipe() { sodium_memzero(secret_.data(), secret_.size()); }

Signature SigningKey::sign(std::string_view message) const {
    Signature signature{};
    // Cannot fail for a key made by libsodium; sodium_init has run for this object to exist.
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret_.data());
    return signature;
}

bool writeSecretKeyFile(const std::string& file, const SigningKey& key, std::string& error) {
    // O_EXCL: anything standing at the name, a link included (dangling or not), is an error
    // and stays as it is. The umask can only take bits away; fchmod makes the mode exactly 0600.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno == EEXIST ? file + " exists already; a key file is never replaced"
                                : failure("cannot create", file, errno);
        return false;
    }
    WipedText text;
    text.text.assign(kKeyFileLabel);
    // The first 32 of the 64 secret bytes are the seed; the other half is the public key, which
    // the seed gives again.
    text.text += toHex(key.secret_.data(), kSeedBytes);
    text.text += '\n';
    // The steps stop at the first failure, so errno still belongs to it when read on the next
    // line. The fsync makes a disk error show here, before success is reported.
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, text.text) && ::fsync(fd) == 0;
    int failed = ok ? 0 : errno;
    // The descriptor is closed in every case, but a close error counts only when nothing failed
    // earlier, so the first cause is the one reported.
    if (::close(fd) != 0 && ok) {
        ok = false;
        failed = errno;
    }
    if (!ok) {
        ::unlink(file.c_str());
        error = failure("cannot write", file, failed);
    }
    return ok;
}

std::optional<SigningKey> readSecretKeyFile(const std::string& file, std::string& error) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; the file type is checked afterwards, on the open
    // descriptor.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = failure("cannot read", file, errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved before close, which may change errno.
        const int failed = errno;
        ::close(fd);
        error = failure("cannot read", file, failed);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxKeyFileSize)) {
        ::close(fd);
        error = file + " is not a key file (not a small regular file)";
        return std::nullopt;
    }
    WipedText text;
    // One byte more than the limit, so a file that grew after fstat fills the buffer, ends the
    // loop and fails the length check of decodeHex.
    text.text.resize(kMaxKeyFileSize + 1);
    std::size_t length = 0;
    for (;;) {
        const ssize_t n =
            retry_interrupted([&] { return ::read(fd, text.text.data() + length, text.text.size() - length); });
        if (n < 0) {
            const int failed = errno;
            ::close(fd);
            error = failure("cannot read", file, failed);
            return std::nullopt;
        }
        // Ends at the end of the file or when the buffer is full; a short read goes round again
        // and continues at `length`.
        if (n == 0 || (length += static_cast<std::size_t>(n)) == text.text.size()) break;
    }
    ::close(fd);

    std::string_view content(text.text.data(), length);
    // One line end is allowed, LF, CR or CR LF, so LF has to go first. Other trailing characters
    // make the file malformed.
    if (content.size() >= 1 && content.back() == '\n') content.remove_suffix(1);
    if (content.size() >= 1 && content.back() == '\r') content.remove_suffix(1);
    std::array<unsigned char, kSeedBytes> seed{};
    // The label is compared first: only when it matches is the content long enough for the second
    // substr, which would otherwise throw. What remains must be exactly 64 digits.
    const bool wellFormed = content.substr(0, kKeyFileLabel.size()) == kKeyFileLabel &&
                            decodeHex(content.substr(kKeyFileLabel.size()), seed.data(), seed.size());
    if (!wellFormed) {
        // decodeHex may have written part of the seed before it failed.
        sodium_memzero(seed.data(), seed.size());
        error = file + " is not a release signing key file (one line \"" + std::string(kKeyFileLabel) +
                "\" and 64 hexadecimal digits)";
        return std::nullopt;
    }
    std::optional<SigningKey> key = SigningKey::fromSeed(seed);
    sodium_memzero(seed.data(), seed.size());
    if (!key) error = "the crypto library could not start";
    return key;
}

}  // namespace signing
