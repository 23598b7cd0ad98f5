/*
 * Computes SHA-256 over bytes fed in pieces and picks at run time the routine that does the block
 * arithmetic. Input collects in pending until 64 bytes are there, further whole blocks are
 * compressed straight from the caller's memory, and finish adds the padding before the state words
 * are written out as bytes or hex. The chosen routine sits in one process-wide Dispatch, so a
 * change affects all objects, while the hash state belongs to each object. Between calls
 * pendingLength stays below 64, and blocks counts the compressed blocks, from which the message
 * length is derived.
 */
#include "utils/SHA256.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "utils/CpuFeatures.h"
#include "utils/SHA1.h"
#include "utils/SHA256_rounds.h"

#ifdef VELMORA_CPU_X86
// In sources of their own, compiled for the SHA extensions; called only after asking the CPU.
void velmora_sha256_compress_shani(std::uint32_t* state, const unsigned char* data, std::size_t count);
void velmora_sha1_sha256_compress_shani(std::uint32_t* sha1State, std::uint32_t* sha256State,
                                        const unsigned char* data, std::size_t count);
#endif

namespace {

using CompressFunction = void (*)(std::uint32_t*, const unsigned char*, std::size_t);

// n must lie in 1..31: with 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t loadBigEndian(const unsigned char* p) {
    // Widening to 32 bits first keeps the shift by 24 out of signed int, to which a byte would
    // otherwise be promoted. Bytes 01 02 03 04 give 0x01020304 whatever the host's byte order.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// FIPS 180-4 section 6.2.2, with the schedule kept in a ring of 16 words.
void compressPortable(std::uint32_t* state, const unsigned char* data, std::size_t count) {
    for (std::size_t block = 0; block < count; ++block, data += 64) {
        std::uint32_t w[16];
        for (int t = 0; t < 16; ++t) w[t] = loadBigEndian(data + 4 * t);
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int t = 0; t < 64; ++t) {
            std::uint32_t x;
            if (t < 16) {
                x = w[t];
            } else {
                // Slot t & 15 still holds W[t-16] until W[t] replaces it, so 16 words suffice. At
                // t = 16 the inputs are slots 1, 14, 9 and 0, and the result goes to slot 0.
                const std::uint32_t w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
                const std::uint32_t s0 = rotr(w15, 7) ^ rotr(w15, 18) ^ (w15 >> 3);
                const std::uint32_t s1 = rotr(w2, 17) ^ rotr(w2, 19) ^ (w2 >> 10);
                x = w[t & 15] + s0 + w[(t - 7) & 15] + s1;
                w[t & 15] = x;
            }
            const std::uint32_t t1 =
                h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + sha256_rounds::K[t] + x;
            const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // Each variable takes its neighbour's old value, so the assignments must run from h to
            // a; t1 and t2 are computed beforehand because they need the values from before the
            // shift.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

bool cpuRuns(SHA256::Implementation implementation) {
    switch (implementation) {
    case SHA256::Implementation::portable:
        return true;
#ifdef VELMORA_CPU_X86
    case SHA256::Implementation::shani:
        // The routine's source is compiled with SSE4.1 and SSSE3 enabled as well as the SHA
        // extensions, so a CPU lacking one of the three could stop on an illegal instruction.
        return util::cpu::hasShaExtensions() && __builtin_cpu_supports("sse4.1") &&
               __builtin_cpu_supports("ssse3");
#endif
    default:
        return false;
    }
}

// Does not ask the CPU itself: callers pass only a value that cpuRuns has accepted. Anything
// without a routine of its own falls back to the portable one.
CompressFunction functionOf(SHA256::Implementation implementation) {
    switch (implementation) {
#ifdef VELMORA_CPU_X86
    case SHA256::Implementation::shani:
        return velmora_sha256_compress_shani;
#endif
    default:
        return compressPortable;
    }
}

// Slowest first: the last one the CPU runs is the automatic choice.
constexpr SHA256::Implementation allImplementations[] = {SHA256::Implementation::portable,
                                                         SHA256::Implementation::shani};

// Later entries of allImplementations overwrite earlier ones, so the order of that array is the
// order of preference.
SHA256::Implementation bestImplementation() {
    SHA256::Implementation best = SHA256::Implementation::portable;
    for (auto candidate : allImplementations) {
        if (cpuRuns(candidate)) best = candidate;
    }
    return best;
}

// The members are initialised in declaration order, and compress is derived from implementation,
// so implementation must stay first.
struct Dispatch {
    std::atomic<SHA256::Implementation> implementation{bestImplementation()};
    std::atomic<CompressFunction> compress{functionOf(implementation.load())};
};

// A function-local static is built once, on the first call, even when several threads arrive
// together; hashing during another file's static initialisation therefore works too.
Dispatch& dispatch() {
    static Dispatch instance;
    return instance;
}

// Relaxed order is enough because the pointer leads to code, not to data that another thread has
// to publish first.
void compressBlocks(std::uint32_t* state, const unsigned char* data, std::size_t count) {
    dispatch().compress.load(std::memory_order_relaxed)(state, data, count);
}

}  // namespace

SHA256::SHA256() { reset(); }

void SHA256::reset() {
    std::memcpy(state.data(), sha256_rounds::H0, sizeof sha256_rounds::H0);
    pendingLength = 0;
    blocks = 0;
}

void SHA256::compressPending() {
    compressBlocks(state.data(), pending.data(), 1);
    ++blocks;
    pendingLength = 0;
}

void SHA256::update(const char* data, std::size_t length) {
    if (length == 0) return;  // data may then be null
    auto* bytes = reinterpret_cast<const unsigned char*>(data);
    if (pendingLength > 0) {
        // With 60 bytes pending and 10 arriving, take is 4: the block is completed and compressed,
        // and the other 6 bytes become the new pending bytes below.
        const std::size_t take = std::min(length, pending.size() - pendingLength);
        std::memcpy(pending.data() + pendingLength, bytes, take);
        pendingLength += take;
        bytes += take;
        length -= take;
        // All input went into a block that is still not full, so nothing is left to compress or
        // keep.
        if (pendingLength < pending.size()) return;
        compressPending();
    }
    // Whole blocks straight from the caller's buffer.
    const std::size_t whole = length / 64;
    if (whole > 0) {
        compressBlocks(state.data(), bytes, whole);
        blocks += whole;
        bytes += 64 * whole;
        length -= 64 * whole;
    }
    if (length > 0) {
        // pending is empty here, either from the start or after compressPending, so the tail of at
        // most 63 bytes goes to its beginning.
        std::memcpy(pending.data(), bytes, length);
        pendingLength = length;
    }
}

bool SHA256::update(const velmora::filesystem::base_filesystem& fs, const velmora::filesystem::path& file,
                    std::error_code& error) {
    error.clear();
    velmora::filesystem::file_handle handle = fs.open_file(file, "rb", error);
    if (handle.file == nullptr) return false;

    bool result = true;
    std::string chunk;
    chunk.reserve(65536);
    for (;;) {
        if (!fs.read_file(handle, chunk, 65536, error)) {
            result = false;
            break;
        }
        // A successful read that yields no bytes marks the end of the file; an empty file thus
        // feeds nothing and still returns true.
        if (chunk.empty()) break;
        update(chunk.data(), chunk.size());
    }
    std::error_code closeError;  // a failure to close a file only read from changes nothing
    fs.close_file(handle, closeError);
    return result;
}

// Padding of FIPS 180-4 section 5.1.1: 0x80, zeros, the length in bits as 64 bits big-endian.
void SHA256::finish() {
    // Taken before the padding changes pendingLength and blocks, since the length field counts
    // message bits only.
    const std::uint64_t bitLength = (blocks * 64 + pendingLength) * 8;
    pending[pendingLength++] = 0x80;
    // The length needs bytes 56 to 63. With 55 pending bytes the 0x80 lands at index 55 and
    // everything fits in one block; with 56 it lands at index 56, so this block is filled with
    // zeros and compressed, and the length goes into a second one.
    if (pendingLength > 56) {
        std::memset(pending.data() + pendingLength, 0, pending.size() - pendingLength);
        compressPending();
    }
    std::memset(pending.data() + pendingLength, 0, 56 - pendingLength);
    for (int i = 0; i < 8; ++i) pending[56 + i] = static_cast<unsigned char>(bitLength >> (56 - 8 * i));
    compressPending();
}

std::array<unsigned char, 32> SHA256::finalBytes() {
    finish();
    std::array<unsigned char, 32> digest{};
    for (int word = 0; word < 8; ++word) {
        for (int byte = 0; byte < 4; ++byte) {
            digest[4 * word + byte] = static_cast<unsigned char>(state[word] >> (24 - 8 * byte));
        }
    }
    // The padding has been mixed into the state, so it cannot take more input; the digest is
    // copied out before this.
    reset();
    return digest;
}

std::string SHA256::final() {
    static constexpr char digits[] = "0123456789abcdef";
    const std::array<unsigned char, 32> digest = finalBytes();
    std::string text(64, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 0xF];
    }
    return text;
}

std::string SHA256::from_string(std::string_view text) {
    SHA256 sha;
    sha.update(text);
    return sha.final();
}

std::optional<std::string> SHA256::from_file(const velmora::filesystem::base_filesystem& fs,
                                             const velmora::filesystem::path& file, std::error_code& error) {
    SHA256 sha;
    if (!sha.update(fs, file, error)) return std::nullopt;
    return sha.final();
}

std::vector<SHA256::Implementation> SHA256::supportedImplementations() {
    std::vector<Implementation> supported;
    for (auto candidate : allImplementations) {
        if (cpuRuns(candidate)) supported.push_back(candidate);
    }
    return supported;
}

SHA256::Implementation SHA256::activeImplementation() { return dispatch().implementation.load(); }

bool SHA256::useImplementation(Implementation implementation) {
    if (!cpuRuns(implementation)) return false;
    // The two stores are separate: updateBoth decides by implementation, compressBlocks calls
    // through compress, so both must be changed together.
    dispatch().implementation.store(implementation);
    dispatch().compress.store(functionOf(implementation));
    return true;
}

const char* SHA256::implementationName(Implementation implementation) {
    switch (implementation) {
    case Implementation::portable:
        return "portable";
    case Implementation::shani:
        return "shani";
    }
    return "unknown";
}

void updateBoth(SHA1& sha1, SHA256& sha256, const char* data, std::size_t length) {
#ifdef VELMORA_CPU_X86
    const bool interleaved = sha1.pendingLength == sha256.pendingLength && sha1.blocks == sha256.blocks &&
                             SHA1::activeImplementation() == SHA1::Implementation::shani &&
                             SHA256::activeImplementation() == SHA256::Implementation::shani;
    if (interleaved && length >= 64) {
        // The bytes up to the next block boundary through each one's own pending block, the
        // whole blocks after them interleaved, the rest pending again.
        const std::size_t head = (64 - sha1.pendingLength) % 64;
        // Both objects have equally many pending bytes, so the same head empties both buffers.
        // With 10 pending and 200 new bytes, head is 54, two blocks are interleaved and 18 bytes
        // remain. Since length is at least 64, head never exceeds it.
        sha1.update(data, head);
        sha256.update(data, head);
        data += head;
        length -= head;
        const std::size_t whole = length / 64;
        velmora_sha1_sha256_compress_shani(sha1.state.data(), sha256.state.data(),
                                           reinterpret_cast<const unsigned char*>(data), whole);
        // The combined routine updates only the state words, so the block counts behind the padded
        // length are advanced here.
        sha1.blocks += whole;
        sha256.blocks += whole;
        data += 64 * whole;
        length -= 64 * whole;
    }
#endif
    // Feeds the remainder after the interleaved blocks, or the whole input when that path was not
    // taken.
    sha1.update(data, length);
    sha256.update(data, length);
}
