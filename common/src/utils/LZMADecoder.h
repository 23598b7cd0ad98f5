// Streaming decoder for LZMA-alone data ("lzma" downloads of a release).
//
// The format is the LZMA SDK's: a 13-byte header (5 bytes of coder properties, then the
// uncompressed size as a 64-bit little-endian number, all ones for "unknown"), then the raw
// LZMA stream. Compressed bytes are fed with write() in pieces of any size; decoded bytes
// leave through the output callback in chunks of at most 64 KiB from one fixed buffer, so
// decoding allocates nothing per chunk. The SDK's LzmaDec does the decoding; its state and
// dictionary are allocated once per stream, from the header's properties, the dictionary
// mapped from the system so that its memory goes back when the stream is reset or the
// decoder destroyed (and only the pages a stream writes are ever resident). A header asking
// for a dictionary above maxDictionarySize (64 MiB, the largest of the SDK's presets) is
// refused ("LZMA dictionary too large: ..."), so a small stream cannot make the decoder
// hold gigabytes.
//
// A stream ends properly only with the LZMA end marker, also when its size is known:
// finish() tells. Every failure is written once to standard error (not to the log),
// followed by "UnLZMA failed: resetting state.", and the decoder is reset so that a new
// stream can be fed; the caller sees only the false result.
//
// Ownership: owns the SDK state; not copyable. Threads: one thread per decoder; the output
// callback runs on the thread that calls write().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

class LZMADecoder {
public:
    // Receives each decoded chunk (possibly empty); returns false to stop decoding.
    using Output = std::function<bool(std::string_view)>;

    // The largest dictionary a header may ask for.
    static constexpr std::uint32_t maxDictionarySize = 64u << 20;

    explicit LZMADecoder(Output output);
    ~LZMADecoder();
    LZMADecoder(const LZMADecoder&) = delete;
    LZMADecoder& operator=(const LZMADecoder&) = delete;

    // Feeds compressed bytes. False when the stream failed (bad header, corrupt data, the
    // callback refused a chunk, input the stream cannot take); the decoder is then reset.
    // Once a stream of known size has produced all its bytes, further input is ignored.
    bool write(std::string_view data);
    bool write(const char* data, std::size_t length);

    // True only when the stream ended properly: the header was read, every byte of a known
    // size came out, and the end marker was seen.
    bool finish();

    // Back to the freshly constructed state; the output callback is kept.
    void reset();

    // Reports the reset on standard error and resets.
    void fail();

    // The size of a stream's header, and the dictionary size its properties ask for (what
    // decoding it maps at most); empty when `header` is shorter than a header.
    static constexpr std::size_t headerSize = 13;
    static std::optional<std::uint32_t> dictionarySize(std::string_view header);

private:
    struct Sdk;

    Output output;
    std::unique_ptr<Sdk> sdk;
    std::unique_ptr<unsigned char[]> chunk;  // 65536 bytes
    unsigned char header[13] = {};
    std::uint64_t inputCount = 0;
    std::uint64_t remaining = 0;
    bool sizeKnown = false;
    bool initialized = false;
};
