#include "LzmaEncoding.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "filesystem/savefile.h"
#include "utils/SHA1.h"

extern "C" {
#include "LzmaEnc.h"
}

namespace publish::detail {

using velmora::filesystem::base_filesystem;
using velmora::filesystem::path;

namespace {

constexpr std::size_t kReadPiece = 1 << 20;
constexpr std::size_t kWritePiece = 1 << 20;
constexpr std::uint64_t kProbeFloor = 1u << 20;
// Above this size the match finder looks for longer matches in fewer places (see LzmaEncoding.h).
constexpr std::uint64_t kLargeContent = 16u << 20;

void* allocate(void*, size_t size) { return std::malloc(size); }
void release(void*, void* address) { std::free(address); }
ISzAlloc g_EncoderAlloc = {allocate, release};

// The encoder's input: the source file, hashed and counted as it is read.
struct Input {
    ISeqInStream stream;  // first, so the SDK's pointer to it is a pointer to Input
    const base_filesystem* fs = nullptr;
    velmora::filesystem::file_handle handle;
    std::string buffer;
    SHA1 hash;
    std::uint64_t read = 0;
    std::error_code error;
    bool failed = false;

    static SRes readPiece(void* self, void* data, size_t* size) {
        auto& in = *static_cast<Input*>(self);
        const std::size_t want = *size < kReadPiece ? *size : kReadPiece;
        *size = 0;
        if (!in.fs->read_file(in.handle, in.buffer, want, in.error)) {
            in.failed = true;
            return SZ_ERROR_READ;
        }
        std::memcpy(data, in.buffer.data(), in.buffer.size());
        in.hash.update(in.buffer.data(), in.buffer.size());
        in.read += in.buffer.size();
        *size = in.buffer.size();
        return SZ_OK;
    }
};

// The encoder's output: buffered into the temporary, hashed and counted.
struct Output {
    ISeqOutStream stream;
    velmora::filesystem::savefile* file = nullptr;
    std::string buffer;
    SHA1 hash;
    std::uint64_t written = 0;
    std::uint64_t limit = 0;  // more bytes than this: not clearly smaller
    bool failed = false;
    bool overLimit = false;

    bool put(const void* data, std::size_t size) {
        written += size;
        if (written > limit) {
            overLimit = true;
            return false;
        }
        buffer.append(static_cast<const char*>(data), size);
        if (buffer.size() >= kWritePiece) return flush();
        return true;
    }

    bool flush() {
        if (buffer.empty()) return true;
        hash.update(buffer.data(), buffer.size());
        if (!file->write(buffer.data(), buffer.size())) {
            failed = true;
            return false;
        }
        buffer.clear();
        return true;
    }

    static size_t writePiece(void* self, const void* data, size_t size) {
        auto& out = *static_cast<Output*>(self);
        return out.put(data, size) ? size : 0;
    }
};

// Stops content that does not shrink.
struct Probe {
    ICompressProgress progress;
    std::uint64_t rawSize = 0;
    std::uint64_t reported = 0;
    const std::function<void(std::uint64_t)>* callback = nullptr;
    bool gaveUp = false;

    static SRes check(void* self, UInt64 in, UInt64 out) {
        auto& probe = *static_cast<Probe*>(self);
        if (*probe.callback && in > probe.reported) {
            (*probe.callback)(in - probe.reported);
            probe.reported = in;
        }
        const std::uint64_t probeLength = std::max(kProbeFloor, probe.rawSize / 8);
        if (in >= probeLength && out * 100 > in * 97) {
            probe.gaveUp = true;
            return SZ_ERROR_PROGRESS;
        }
        return SZ_OK;
    }
};

// The arguments of one encodeLzmaCopy.
struct CopyJob {
    const path& source;
    std::uint64_t rawSize;
    const std::string& rawSha1;
    const path& target;
    const std::function<void(std::uint64_t)>& progress;
};

// The header of an LZMA-alone copy: coder properties, then the uncompressed size.
using Header = unsigned char[13];

// The settings of LzmaEncoding.h for a content of `rawSize` bytes.
CLzmaEncProps encoderProps(std::uint64_t rawSize) {
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = 6;
    props.dictSize = kMaxDictionarySize;
    props.reduceSize = rawSize < kMaxDictionarySize ? static_cast<UInt32>(rawSize) : kMaxDictionarySize;
    props.lc = 3;
    props.lp = 0;
    props.pb = 2;
    props.algo = 1;
    props.btMode = 1;
    props.numHashBytes = 4;
    if (rawSize > kLargeContent) {
        props.fb = 64;
        props.mc = 10;
    } else {
        props.fb = 32;
        props.mc = 32;
    }
    props.writeEndMark = 1;
    props.numThreads = 1;
    return props;
}

// Gives the encoder its settings and makes the copy's header.
bool setUpEncoder(CLzmaEncHandle encoder, std::uint64_t rawSize, Header& header, std::string& error) {
    const CLzmaEncProps props = encoderProps(rawSize);
    if (LzmaEnc_SetProps(encoder, &props) != SZ_OK) {
        error = "the LZMA encoder refused its settings";
        return false;
    }
    SizeT propsSize = LZMA_PROPS_SIZE;
    if (LzmaEnc_WriteProperties(encoder, header, &propsSize) != SZ_OK || propsSize != LZMA_PROPS_SIZE) {
        error = "the LZMA encoder gave no properties";
        return false;
    }
    for (int i = 0; i < 8; ++i) header[5 + i] = static_cast<unsigned char>(rawSize >> (8 * i));
    return true;
}

// What an encoding that returned `result` comes to: the copy committed when it is sound and
// clearly smaller, else nothing left behind.
LzmaOutcome settleCopy(const CopyJob& job, SRes result, Input& in, Output& out, const Probe& probe,
                       velmora::filesystem::savefile& file, LzmaCopy& copy, std::string& error) {
    if (in.failed) {
        file.cancelWriting();
        error = "cannot read " + job.source.toUnixyPath() + ": " + in.error.message();
        return LzmaOutcome::failed;
    }
    if (out.failed) {
        error = "cannot write " + job.target.toUnixyPath() + ": " + file.error.message();
        file.cancelWriting();
        return LzmaOutcome::failed;
    }
    // Whatever the outcome, the whole content counts as done.
    auto finishProgress = [&] {
        if (job.progress && job.rawSize > probe.reported) job.progress(job.rawSize - probe.reported);
    };
    if (out.overLimit || probe.gaveUp) {
        file.cancelWriting();
        finishProgress();
        return LzmaOutcome::notSmaller;
    }
    if (result != SZ_OK) {
        file.cancelWriting();
        error = "the LZMA encoder failed on " + job.source.toUnixyPath() + " (SDK error " + std::to_string(result) +
                ")";
        return LzmaOutcome::failed;
    }
    if (in.read != job.rawSize || in.hash.final() != job.rawSha1) {
        file.cancelWriting();
        error = job.source.toUnixyPath() + " does not hold the content it is named after";
        return LzmaOutcome::failed;
    }
    if (!clearlySmaller(out.written, job.rawSize)) {
        file.cancelWriting();
        finishProgress();
        return LzmaOutcome::notSmaller;
    }
    if (!out.flush() || !file.commit()) {
        error = "cannot write " + job.target.toUnixyPath() + ": " + file.error.message();
        file.cancelWriting();
        return LzmaOutcome::failed;
    }
    finishProgress();
    copy.sha1 = out.hash.final();
    copy.size = out.written;
    return LzmaOutcome::stored;
}

}  // namespace

std::uint64_t encoderMemory(std::uint64_t rawSize) {
    // The encoder cuts its dictionary to the smallest 2^n or 3 * 2^(n-1) holding the content.
    std::uint64_t dictionary = kMaxDictionarySize;
    for (int i = 15; i <= 22; ++i) {
        if (rawSize <= (std::uint64_t{2} << i)) {
            dictionary = std::uint64_t{2} << i;
            break;
        }
        if (rawSize <= (std::uint64_t{3} << i)) {
            dictionary = std::uint64_t{3} << i;
            break;
        }
    }
    dictionary = std::min<std::uint64_t>(dictionary, kMaxDictionarySize);
    // Binary tree (8 bytes a position), hash table (up to 4), window (about 1.5 times the
    // dictionary), the encoder's own tables and the two 1 MiB pieces of this file's buffers.
    return dictionary * 12 + (std::uint64_t{4} << 20);
}

bool clearlySmaller(std::uint64_t copySize, std::uint64_t rawSize) {
    return rawSize > 0 && copySize * 10 <= rawSize * 9;
}

LzmaOutcome encodeLzmaCopy(const base_filesystem& fs, const path& source, std::uint64_t rawSize,
                           const std::string& rawSha1, const path& target, LzmaCopy& copy, std::string& error,
                           const std::function<void(std::uint64_t)>& progress) {
    // Nothing shorter than the header and an end marker can be clearly smaller.
    if (rawSize < 64) {
        if (progress) progress(rawSize);
        return LzmaOutcome::notSmaller;
    }
    const CopyJob job{source, rawSize, rawSha1, target, progress};

    Input in;
    in.stream.Read = &Input::readPiece;
    in.fs = &fs;
    std::error_code ec;
    in.handle = fs.open_file(source, "rbn", ec);
    if (!in.handle.file) {
        error = "cannot read " + source.toUnixyPath() + ": " + ec.message();
        return LzmaOutcome::failed;
    }
    struct Closer {
        const base_filesystem& fs;
        velmora::filesystem::file_handle& handle;
        ~Closer() {
            std::error_code ignored;
            fs.close_file(handle, ignored);
        }
    } closer{fs, in.handle};

    CLzmaEncHandle encoder = LzmaEnc_Create(&g_EncoderAlloc);
    if (!encoder) {
        error = "out of memory for the LZMA encoder";
        return LzmaOutcome::failed;
    }
    struct EncoderOwner {
        CLzmaEncHandle encoder;
        ~EncoderOwner() { LzmaEnc_Destroy(encoder, &g_EncoderAlloc, &g_EncoderAlloc); }
    } owner{encoder};
    Header header;
    if (!setUpEncoder(encoder, rawSize, header, error)) return LzmaOutcome::failed;

    velmora::filesystem::savefile file(fs, target, true);
    if (file.state != velmora::filesystem::savefile::opened) {
        error = "cannot write " + target.toUnixyPath() + ": " + file.error.message();
        return LzmaOutcome::failed;
    }
    Output out;
    out.stream.Write = &Output::writePiece;
    out.file = &file;
    out.limit = rawSize / 10 * 9 + rawSize % 10 * 9 / 10;  // 90%, rounded down
    out.buffer.reserve(kWritePiece + (1 << 16));
    Probe probe;
    probe.progress.Progress = &Probe::check;
    probe.rawSize = rawSize;
    probe.callback = &progress;

    out.put(header, sizeof header);
    const SRes result = LzmaEnc_Encode(encoder, &out.stream, &in.stream, &probe.progress, &g_EncoderAlloc,
                                       &g_EncoderAlloc);
    return settleCopy(job, result, in, out, probe, file, copy, error);
}

}  // namespace publish::detail
