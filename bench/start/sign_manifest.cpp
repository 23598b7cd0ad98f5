// The signed documents beside a product manifest, for the signed side of compare.sh:
//   velmora-sign-manifest <secret-key file> <product manifest file> <channel>
// Makes the key file when there is none, writes <manifest>.sha256 (empty content digests: a
// start with nothing to update never fetches them) and <manifest>.sig, a statement of the
// manifest valid for a day signed by that key, and prints the public key in hex (the value
// of TESSELON_RELEASE_KEYS). Exit status 0 when both were written, 1 otherwise, 2 for bad
// arguments.
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "signing/ReleaseKeys.h"
#include "signing/SignedRelease.h"
#include "utils/SHA256.h"

namespace {

bool writeFile(const std::string& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: velmora-sign-manifest <secret-key file> <product manifest file> <channel>\n";
        return 2;
    }
    const std::string keyFile = argv[1];
    const std::string manifestFile = argv[2];
    std::string error;
    std::optional<signing::SigningKey> key = signing::readSecretKeyFile(keyFile, error);
    if (!key) {
        key = signing::SigningKey::generate();
        if (!key || !signing::writeSecretKeyFile(keyFile, *key, error)) {
            std::cerr << "velmora-sign-manifest: " << error << "\n";
            return 1;
        }
    }
    std::ifstream in(manifestFile, std::ios::binary);
    std::ostringstream manifest;
    manifest << in.rdbuf();
    if (!in) {
        std::cerr << "velmora-sign-manifest: cannot read " << manifestFile << "\n";
        return 1;
    }
    const std::optional<std::string> digests = signing::writeContentDigests({}, error);
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    signing::ReleaseStatement statement;
    statement.channel = argv[3];
    statement.manifest = signing::manifestFileName(manifestFile);
    statement.manifestSha256 = SHA256::from_string(manifest.str());
    statement.digestsSha256 = SHA256::from_string(digests.value_or(""));
    statement.sequence = static_cast<std::uint64_t>(now.time_since_epoch().count());
    statement.expires = statement.sequence + 86400;
    const std::optional<std::string> document = signing::writeSignatureDocument(statement, {&*key}, error);
    if (!digests || !document ||
        !writeFile(manifestFile + std::string(signing::kContentDigestsSuffix), *digests) ||
        !writeFile(manifestFile + std::string(signing::kSignatureDocumentSuffix), *document)) {
        std::cerr << "velmora-sign-manifest: " << (error.empty() ? "cannot write the documents" : error) << "\n";
        return 1;
    }
    std::cout << key->publicKey().hex() << "\n";
    return 0;
}
