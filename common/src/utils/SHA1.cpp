/*
 * Computes SHA-1 digests over bytes, strings or files and picks, per CPU, the routine that
 * compresses the 64-byte blocks. Input passes through update, which tops up a partly filled block,
 * sends whole blocks straight to compressBlocks and keeps the tail in pending; final pads that
 * tail, compresses it and writes the state as hex. Block compression goes through one process-wide
 * Dispatch, filled on first use with the last routine in allImplementations that cpuRuns accepts.
 * The portable routine is built on each platform, the vector ones only on x86, so the switches
 * below fall back to their defaults elsewhere.
 */
#include "utils/SHA1.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "utils/SHA1_rounds.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define VELMORA_SHA1_X86 1
// The vector routines, each in a source of its own compiled for its instruction set.
void velmora_sha1_compress_ssse3(std::uint32_t* state, const unsigned char* data, std::size_t count);
void velmora_sha1_compress_avx2(std::uint32_t* state, const unsigned char* data, std::size_t count);
void velmora_sha1_compress_shani(std::uint32_t* state, const unsigned char* data, std::size_t count);
#endif

namespace {

using CompressFunction = void (*)(std::uint32_t*, const unsigned char*, std::size_t);

// The schedule is computed on the fly in a ring of 16 words.
template <int T>
VELMORA_SHA1_INLINE void portableStep(std::uint32_t (&v)[5], std::uint32_t (&w)[16], const unsigned char* block) {
    std::uint32_t x;
    if constexpr (T < 16) {
        x = sha1_rounds::loadBigEndian(block + 4 * T);
    } else {
        // The slot about to be overwritten still holds W[T-16], so sixteen words are enough. For T
        // = 16 the indices are 13, 8, 2 and 0, that is W[13], W[8], W[2] and W[0].
        x = sha1_rounds::rotl<1>(w[(T - 3) & 15] ^ w[(T - 8) & 15] ^ w[(T - 14) & 15] ^ w[T & 15]);
    }
    w[T & 15] = x;
    sha1_rounds::round<T>(v, x + sha1_rounds::K[T / 20]);
}

// The comma fold runs the steps strictly from T = 0 to 79, which the ring needs because each word
// from 16 on is built from earlier ones.
template <std::size_t... T>
VELMORA_SHA1_INLINE void portableBlock(std::uint32_t (&v)[5], const unsigned char* block, std::index_sequence<T...>) {
    std::uint32_t w[16];
    (portableStep<static_cast<int>(T)>(v, w, block), ...);
}

void compressPortable(std::uint32_t* state, const unsigned char* data, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // The rounds work on a copy, since the state from before the block has to be added back
        // afterwards.
        std::uint32_t v[5] = {state[0], state[1], state[2], state[3], state[4]};
        portableBlock(v, data + 64 * i, std::make_index_sequence<80>{});
        for (int k = 0; k < 5; ++k) state[k] += v[k];
    }
}

#ifdef VELMORA_SHA1_X86
// The SHA extensions: CPUID leaf 7 (sub-leaf 0), EBX bit 29, read here because not every
// compiler's __builtin_cpu_supports knows "sha". __get_cpuid_count returns false when the
// CPU has no leaf 7.
bool cpuHasShaExtensions() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & bit_SHA) != 0;
}
#endif

bool cpuRuns(SHA1::Implementation implementation) {
    switch (implementation) {
    case SHA1::Implementation::portable:
        return true;
#ifdef VELMORA_SHA1_X86
    case SHA1::Implementation::ssse3:
        return __builtin_cpu_supports("ssse3");
    case SHA1::Implementation::avx2:
        // libgcc also checks that the system saves the 256-bit registers (XCR0).
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    case SHA1::Implementation::shani:
        // 128-bit registers only, which every x86-64 system saves: no XCR0 check needed.
        return cpuHasShaExtensions() && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
#endif
    default:
        return false;
    }
}

// Does not check the CPU itself: callers pass only what cpuRuns has accepted, as a routine with
// unsupported instructions would crash when called.
CompressFunction functionOf(SHA1::Implementation implementation) {
    switch (implementation) {
#ifdef VELMORA_SHA1_X86
    case SHA1::Implementation::ssse3:
        return velmora_sha1_compress_ssse3;
    case SHA1::Implementation::avx2:
        return velmora_sha1_compress_avx2;
    case SHA1::Implementation::shani:
        return velmora_sha1_compress_shani;
#endif
    default:
        return compressPortable;
    }
}

// Slowest first: the last one the CPU runs is the automatic choice.
constexpr SHA1::Implementation allImplementations[] = {SHA1::Implementation::portable, SHA1::Implementation::ssse3,
                                                       SHA1::Implementation::avx2, SHA1::Implementation::shani};

SHA1::Implementation bestImplementation() {
    SHA1::Implementation best = SHA1::Implementation::portable;
    for (auto candidate : allImplementations) {
        if (cpuRuns(candidate)) best = candidate;
    }
    return best;
}

// Member order matters: compress is initialised from implementation, so implementation has to be
// declared first.
struct Dispatch {
    std::atomic<SHA1::Implementation> implementation{bestImplementation()};
    std::atomic<CompressFunction> compress{functionOf(implementation.load())};
};

Dispatch& dispatch() {
    static Dispatch instance;
    return instance;
}

void compressBlocks(std::uint32_t* state, const unsigned char* data, std::size_t count) {
    // Relaxed order is enough because the pointer refers to code and publishes no other data.
    dispatch().compress.load(std::memory_order_relaxed)(state, data, count);
}

}  // namespace

SHA1::SHA1() { reset(); }

// The old bytes in pending may stay, because only the first pendingLength of them are ever read.
void SHA1::reset() {
    std::memcpy(state.data(), sha1_rounds::H0, sizeof sha1_rounds::H0);
    pendingLength = 0;
    blocks = 0;
}

// Expects pending to hold a full 64 bytes; it does not look at pendingLength.
void SHA1::compressPending() {
    compressBlocks(state.data(), pending.data(), 1);
    ++blocks;
    pendingLength = 0;
}

void SHA1::update(const char* data, std::size_t length) {
    if (length == 0) return;  // data may then be null
    auto* bytes = reinterpret_cast<const unsigned char*>(data);
    if (pendingLength > 0) {
        // With 60 bytes pending and 10 fed, take is 4: the block fills up and is compressed, and
        // the other 6 bytes become the new pending tail below.
        const std::size_t take = std::min(length, pending.size() - pendingLength);
        std::memcpy(pending.data() + pendingLength, bytes, take);
        pendingLength += take;
        bytes += take;
        length -= take;
        if (pendingLength < pending.size()) return;
        compressPending();
    }
    // Whole blocks straight from the caller's buffer, all in one call so that the vector
    // routines can schedule several blocks together.
    const std::size_t whole = length / 64;
    if (whole > 0) {
        compressBlocks(state.data(), bytes, whole);
        blocks += whole;
        bytes += 64 * whole;
        length -= 64 * whole;
    }
    // Pending is empty at this point, either from the start or after compressPending, so the tail
    // goes to its beginning and is at most 63 bytes long.
    if (length > 0) {
        std::memcpy(pending.data(), bytes, length);
        pendingLength = length;
    }
}

void SHA1::update(const std::string& text) { update(text.data(), text.size()); }

bool SHA1::update(const velmora::filesystem::base_filesystem& fs, const velmora::filesystem::path& file,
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
        // An empty chunk after a successful read marks the end of the file.
        if (chunk.empty()) break;
        update(chunk.data(), chunk.size());
    }
    std::error_code closeError;  // a failure to close a file only read from changes nothing
    fs.close_file(handle, closeError);
    return result;
}

std::string SHA1::final() {
    // Taken before any padding, because the 0x80 byte raises pendingLength and compressPending
    // raises blocks, and neither may count towards the message length.
    const std::uint64_t bitLength = (blocks * 64 + pendingLength) * 8;
    pending[pendingLength++] = 0x80;
    // The length field needs the last 8 bytes of a block. With 55 bytes pending the marker makes
    // 56 and everything fits; with 56 it makes 57, so the block is zero-filled and compressed, and
    // the length goes into a second one.
    if (pendingLength > 56) {
        std::memset(pending.data() + pendingLength, 0, pending.size() - pendingLength);
        compressPending();
    }
    std::memset(pending.data() + pendingLength, 0, 56 - pendingLength);
    // Big-endian, highest byte first: for a 3-byte message bitLength is 24, so pending[63] becomes
    // 0x18 and the seven bytes before it 0.
    for (int i = 0; i < 8; ++i) pending[56 + i] = static_cast<unsigned char>(bitLength >> (56 - 8 * i));
    compressPending();

    static constexpr char digits[] = "0123456789abcdef";
    std::string text(40, '0');
    for (int word = 0; word < 5; ++word) {
        for (int nibble = 0; nibble < 8; ++nibble) {
            // Nibble 0 is the top four bits (shift 28), so a word 0x67452301 prints as "67452301"
            // whatever the machine's byte order.
            text[word * 8 + nibble] = digits[(state[word] >> (28 - 4 * nibble)) & 0xF];
        }
    }
    reset();
    return text;
}

std::string SHA1::from_string(const std::string& text) {
    SHA1 sha;
    sha.update(text);
    return sha.final();
}

std::optional<std::string> SHA1::from_file(const velmora::filesystem::base_filesystem& fs,
                                           const velmora::filesystem::path& file, std::error_code& error) {
    SHA1 sha;
    // A failed read drops the partial hash with the local object, so no digest of a truncated file
    // gets out.
    if (!sha.update(fs, file, error)) return std::nullopt;
    return sha.final();
}

std::vector<SHA1::Implementation> SHA1::supportedImplementations() {
    std::vector<Implementation> supported;
    for (auto candidate : allImplementations) {
        if (cpuRuns(candidate)) supported.push_back(candidate);
    }
    return supported;
}

SHA1::Implementation SHA1::activeImplementation() { return dispatch().implementation.load(); }

bool SHA1::useImplementation(Implementation implementation) {
    // Checked before either store, so a refused request leaves the current routine in place.
    if (!cpuRuns(implementation)) return false;
    dispatch().implementation.store(implementation);
    dispatch().compress.store(functionOf(implementation));
    return true;
}

const char* SHA1::implementationName(Implementation implementation) {
    switch (implementation) {
    case Implementation::portable:
        return "portable";
    case Implementation::ssse3:
        return "ssse3";
    case Implementation::avx2:
        return "avx2";
    case Implementation::shani:
        return "shani";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "unknown";
}
