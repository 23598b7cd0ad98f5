#include "utils/LZMADecoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <utility>

#include <sys/mman.h>

extern "C" {
#include "LzmaDec.h"
}

namespace {

constexpr std::size_t kChunkSize = 65536;
constexpr std::size_t kHeaderSize = 13;
constexpr std::uint32_t kMaxDictionarySize = LZMADecoder::maxDictionarySize;

// The SDK state's allocator. The dictionary (up to 64 MiB, 8 MiB from the publishing tool)
// is mapped from the system and unmapped when the stream ends, so its memory goes back at
// once: from malloc, a freed block that large stays with the thread's arena and raises the
// threshold below which later ones are kept too, so every decoding thread would go on
// holding a dictionary. A mapping also only costs the pages the stream writes: a small file
// decoded with a large dictionary touches little of it. Small blocks (the probabilities)
// come from malloc. Each block starts with a header that says which, and how large.
constexpr std::size_t kMapFrom = 256 << 10;
struct alignas(16) BlockHeader {
    std::size_t mapped;  // the mapping's length; 0: from malloc
};

void* allocate(void*, size_t size) {
    const std::size_t total = size + sizeof(BlockHeader);
    if (total < size) return nullptr;
    void* block = nullptr;
    std::size_t mapped = 0;
    if (size >= kMapFrom) {
        block = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) return nullptr;
        mapped = total;
    } else {
        block = std::malloc(total);
        if (block == nullptr) return nullptr;
    }
    auto* header = static_cast<BlockHeader*>(block);
    header->mapped = mapped;
    return header + 1;
}

void release(void*, void* address) {
    if (address == nullptr) return;
    auto* header = static_cast<BlockHeader*>(address) - 1;
    if (header->mapped != 0)
        ::munmap(header, header->mapped);
    else
        std::free(header);
}

ISzAlloc g_Alloc = {allocate, release};

}  // namespace

struct LZMADecoder::Sdk {
    CLzmaDec state;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
};

LZMADecoder::LZMADecoder(Output outputCallback)
    : output(std::move(outputCallback)), sdk(std::make_unique<Sdk>()), chunk(new unsigned char[kChunkSize]) {
    LzmaDec_Construct(&sdk->state);
}

LZMADecoder::~LZMADecoder() {
    if (initialized) LzmaDec_Free(&sdk->state, &g_Alloc);
}

void LZMADecoder::reset() {
    inputCount = 0;
    remaining = 0;
    sizeKnown = false;
    if (initialized) {
        LzmaDec_Free(&sdk->state, &g_Alloc);
        LzmaDec_Construct(&sdk->state);
    }
    initialized = false;
    sdk->status = LZMA_STATUS_NOT_SPECIFIED;
}

void LZMADecoder::fail() {
    std::cerr << "UnLZMA failed: resetting state.\n";
    reset();
}

std::optional<std::uint32_t> LZMADecoder::dictionarySize(std::string_view header) {
    if (header.size() < kHeaderSize) return std::nullopt;
    std::uint32_t dictionary = 0;
    for (int i = 0; i < 4; ++i) dictionary |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[1 + i])) << (8 * i);
    return dictionary;
}

bool LZMADecoder::write(std::string_view data) { return write(data.data(), data.size()); }

bool LZMADecoder::write(const char* data, std::size_t length) {
    auto* input = reinterpret_cast<const unsigned char*>(data);

    if (!initialized) {
        const std::size_t take = std::min<std::size_t>(kHeaderSize - inputCount, length);
        if (take > 0) std::memcpy(header + inputCount, input, take);
        inputCount += take;
        input += take;
        length -= take;
        if (inputCount < kHeaderSize) return true;

        // The header chooses the dictionary the decoder allocates, and a small stream can
        // fill a large one; nothing this engine downloads needs more than the largest preset.
        std::uint32_t dictionary = 0;
        for (int i = 0; i < 4; ++i) dictionary |= static_cast<std::uint32_t>(header[1 + i]) << (8 * i);
        if (dictionary > kMaxDictionarySize) {
            std::cerr << "LZMA dictionary too large: " << dictionary << " bytes, at most " << kMaxDictionarySize
                      << " are accepted\n";
            fail();
            return false;
        }
        const SRes allocated = LzmaDec_Allocate(&sdk->state, header, LZMA_PROPS_SIZE, &g_Alloc);
        if (allocated != SZ_OK) {
            if (allocated == SZ_ERROR_UNSUPPORTED) std::cerr << "Unsupported data - does not seem to be LZMA Alone\n";
            LzmaDec_Construct(&sdk->state);  // a failed allocation has freed what it took
            fail();
            return false;
        }
        std::uint64_t size = 0;
        for (int i = 0; i < 8; ++i) size |= static_cast<std::uint64_t>(header[LZMA_PROPS_SIZE + i]) << (8 * i);
        sizeKnown = size != ~std::uint64_t{0};
        remaining = sizeKnown ? size : 0;
        LzmaDec_Init(&sdk->state);
        initialized = true;
    }

    if (length == 0) return true;

    for (;;) {
        // When the rest of a known size fits the buffer, the SDK is told that the stream
        // ends there, so that it also reads the end marker behind the last byte. That
        // includes a rest of exactly one full buffer: decoded without that mode, a size
        // that is a multiple of 64 KiB would end with its marker unread and fail finish().
        SizeT room = kChunkSize;
        ELzmaFinishMode mode = LZMA_FINISH_ANY;
        if (sizeKnown && remaining <= kChunkSize) {
            room = static_cast<SizeT>(remaining);
            mode = LZMA_FINISH_END;
        }
        SizeT consumed = length;
        const SRes result = LzmaDec_DecodeToBuf(&sdk->state, chunk.get(), &room, input, &consumed, mode, &sdk->status);
        if (result != SZ_OK) {
            std::cerr << "LZMA error from LzmaDec_DecodeToBuf: " << result << "\n";
            fail();
            return false;
        }
        const SizeT produced = room;
        inputCount += consumed;
        if (sizeKnown) remaining -= produced;

        if (!output || !output(std::string_view(reinterpret_cast<const char*>(chunk.get()), produced))) {
            std::cerr << "LZMA node failed to pass extracted data further. Size: " << produced << "\n";
            fail();
            return false;
        }
        if (sizeKnown && remaining == 0) return true;

        if (produced > 0 || consumed > 0) {
            input += consumed;
            length -= consumed;
            if (length == 0) return true;
            continue;
        }

        if (!sizeKnown && sdk->status == LZMA_STATUS_FINISHED_WITH_MARK) {
            std::cerr << "Something even worse happened with LZMA: " << 0 << "\n";
        } else {
            std::cerr << "Something bad happened with LZMA: " << static_cast<int>(sdk->status) << "\n";
        }
        fail();
        return false;
    }
}

bool LZMADecoder::finish() {
    if (!initialized) return false;
    if (sizeKnown && remaining > 0) return false;
    if (sdk->status == LZMA_STATUS_FINISHED_WITH_MARK) return true;
    std::cerr << "LZMA finishing with bad status: " << static_cast<int>(sdk->status) << "\n";
    return false;
}
