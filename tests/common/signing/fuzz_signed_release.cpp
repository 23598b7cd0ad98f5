// libFuzzer target of the signed-release readers: every input is read as a signature
// document, a statement and a content digests list, and checked as a client checks a
// signature document. Any crash, sanitizer report, exception or unbounded allocation is a
// finding; refusals are the expected outcome.
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//         -DVELMORA_BUILD_FUZZ=ON
//   cmake --build build/fuzz --target fuzz_signed_release
//   build/fuzz/tests/common/signing/fuzz_signed_release -max_total_time=300 -rss_limit_mb=512 \
//         -max_len=65536 corpus/ tests/data/signing/malformed/* tests/data/signing/good
// (corpus/ is any folder for what the fuzzer finds; the data folders are its seeds.)
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "signing/ReleaseVerification.h"
#include "signing/SignedRelease.h"

namespace {

const std::vector<signing::PublicKey>& trustedKeys() {
    static const std::vector<signing::PublicKey> keys = [] {
        std::array<unsigned char, signing::kSeedBytes> seed{};
        seed.fill(0x5e);  // the key of tests/data/signing/good
        return std::vector<signing::PublicKey>{signing::SigningKey::fromSeed(seed)->publicKey()};
    }();
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    signing::ReadErrors errors;
    signing::readSignatureDocument(text, errors);
    signing::readReleaseStatement(text, errors);
    signing::readContentDigests(text, errors);
    const signing::SignatureExpectation expectation{"release", "linux.json", trustedKeys(),
                                                    std::chrono::sys_seconds(std::chrono::seconds(1782864000)),
                                                    std::uint64_t{3}};
    signing::verifySignatureDocument(text, text, expectation);
    return 0;
}
