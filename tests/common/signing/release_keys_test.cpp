/*
 * Checks release keys from signing to storage: signatures, key ids, the comma-separated setting
 * that lists the trusted public keys, and the file that holds a secret key. Keys come from fixed
 * seeds through fixedKey, so the same key can be made again and compared by its id or hex text.
 * The key file tests work on the real file system in a temporary folder, because their rules
 * concern modes, links and FIFOs.
 */
#include "signing/ReleaseKeys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "signing_fixture.h"
#include "test_support/temp_dir.h"
#include "utils/SHA256.h"

namespace {

using signing::PublicKey;
using signing::SigningKey;
using signing_test::fixedKey;
using velmora::test_support::temp_dir;

// Starts from one good signature and changes a single thing at a time, first the message, then the
// key, then the signature, so each refusal has one cause.
TEST(ReleaseKeys, ASignatureVerifiesOnlyForItsMessageAndItsKey) {
    const SigningKey key = fixedKey(1);
    const SigningKey other = fixedKey(2);
    const signing::Signature signature = key.sign("statement");
    EXPECT_TRUE(signing::verifySignature(key.publicKey(), "statement", signature));
    EXPECT_FALSE(signing::verifySignature(key.publicKey(), "statemenT", signature));
    EXPECT_FALSE(signing::verifySignature(other.publicKey(), "statement", signature));
    signing::Signature changed = signature;
    // Flips the lowest bit of one byte, the smallest change a signature can have.
    changed[10] ^= 1;
    EXPECT_FALSE(signing::verifySignature(key.publicKey(), "statement", changed));
}

TEST(ReleaseKeys, TheKeyIdIsTheStartOfTheSha256OfTheKey) {
    const PublicKey key = fixedKey(1).publicKey();
    // The id is 16 hex digits, that is the first 8 of the 32 digest bytes. The hash runs over the
    // raw bytes of the key, not over its hex text.
    EXPECT_EQ(key.id(), SHA256::from_string(std::string(key.bytes.begin(), key.bytes.end())).substr(0, 16));
    EXPECT_EQ(fixedKey(1).publicKey(), key) << "a seed always gives the same key";
    EXPECT_NE(fixedKey(2).publicKey().id(), key.id());
    const auto generated = SigningKey::generate();
    ASSERT_TRUE(generated.has_value());
    EXPECT_NE(generated->publicKey(), key);
}

TEST(ReleaseKeys, ReadsTheTrustedKeysSetting) {
    const std::string a = fixedKey(1).publicKey().hex();
    const std::string b = fixedKey(2).publicKey().hex();
    std::string upper = a;
    // The same key in upper case: the letters change, the digits stay. It must be read as the key
    // a, whose hex() is lower case.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string setting;
        std::vector<std::string> keys;  // hex of the keys read
    };
    // An empty or blank setting is valid and means no keys. Spaces and tabs around a key are
    // dropped, and the keys keep the order of the setting.
    const std::vector<Case> accepted = {
        {"", {}}, {"  ", {}}, {a, {a}}, {upper, {a}}, {a + "," + b, {a, b}}, {" " + a + " ,\t" + b + " ", {a, b}},
    };
    for (const Case& c : accepted) {
        std::string error;
        const auto keys = signing::parseTrustedKeys(c.setting, error);
        ASSERT_TRUE(keys.has_value()) << "\"" << c.setting << "\": " << error;
        std::vector<std::string> read;
        for (const PublicKey& key : *keys) read.push_back(key.hex());
        EXPECT_EQ(read, c.keys) << "\"" << c.setting << "\"";
    }
    // Each row gives a setting and the part of the error that must name the bad item, counted from
    // 1. A comma always opens another item: a + "," holds two, and the empty second one is refused
    // as trusted key 2. A space does not separate keys, so a + " " + b is one item that is too
    // long.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"abc", "trusted key 1 (\"abc\")"},
        {a + ",", "trusted key 2 (\"\")"},
        {"," + a, "trusted key 1 (\"\")"},
        {a + ",," + b, "trusted key 2 (\"\")"},
        {a.substr(1), "trusted key 1"},
        {a + "0", "trusted key 1"},
        {a + "," + std::string(63, '0') + "g", "trusted key 2"},
        {a + " " + b, "trusted key 1"},
    };
    for (const auto& [setting, named] : refused) {
        std::string error;
        EXPECT_FALSE(signing::parseTrustedKeys(setting, error).has_value()) << "\"" << setting << "\"";
        EXPECT_NE(error.find(named), std::string::npos) << "\"" << setting << "\": " << error;
    }
}

class KeyFile : public ::testing::Test {
protected:
    temp_dir tmp;
};

TEST_F(KeyFile, IsWrittenWithMode0600AndReadsBackTheSameKey) {
    const SigningKey key = fixedKey(7);
    const mode_t previous = ::umask(0);  // the mode must not depend on the umask
    std::string error;
    // The result is kept and asserted after the umask is restored. A failed ASSERT returns from
    // the test at once and would leave the umask at 0 for the rest of the process.
    const bool written = signing::writeSecretKeyFile(tmp.str("release.key"), key, error);
    ::umask(previous);
    ASSERT_TRUE(written) << error;
    struct stat st {};
    ASSERT_EQ(::stat(tmp.str("release.key").c_str(), &st), 0);
    // The mask 07777 drops the file type but keeps the set-user-ID, set-group-ID and sticky bits,
    // so those must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string text = tmp.read("release.key");
    EXPECT_EQ(text.rfind(std::string(signing::kKeyFileLabel), 0), 0u) << text;
    // The file is the label, 64 hex digits and one newline. The label already contains whatever
    // separates it from the digits.
    EXPECT_EQ(text.size(), signing::kKeyFileLabel.size() + 64 + 1) << text;

    const auto read = signing::readSecretKeyFile(tmp.str("release.key"), error);
    ASSERT_TRUE(read.has_value()) << error;
    EXPECT_EQ(read->publicKey(), key.publicKey());
    // Signs with the key that was read back, to show that its secret part works and not just that
    // the public keys are equal.
    EXPECT_TRUE(signing::verifySignature(key.publicKey(), "m", read->sign("m")));
}

TEST_F(KeyFile, NeverReplacesAFileOrALinkStandingAtItsName) {
    tmp.write("existing.key", "precious");
    tmp.write("target", "untouched");
    tmp.symlink("link.key", tmp.str("target"));
    tmp.symlink("dangling.key", tmp.str("nowhere"));
    // The dangling link is the hard case: a test for existence that follows links would find
    // nothing there, and a plain create would then make the file "nowhere" through the link.
    for (const char* name : {"existing.key", "link.key", "dangling.key"}) {
        std::string error;
        EXPECT_FALSE(signing::writeSecretKeyFile(tmp.str(name), fixedKey(7), error)) << name;
        EXPECT_NE(error.find("exists already"), std::string::npos) << name << ": " << error;
    }
    EXPECT_EQ(tmp.read("existing.key"), "precious");
    EXPECT_EQ(tmp.read("target"), "untouched");
    EXPECT_FALSE(tmp.exists("nowhere")) << "a dangling link must not be followed to create its target";

    std::string error;
    // Missing parent folders are not created, and the error must differ from the one for a name
    // already taken.
    EXPECT_FALSE(signing::writeSecretKeyFile(tmp.str("no/such/folder/release.key"), fixedKey(7), error));
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

TEST_F(KeyFile, RefusesWhatIsNotOneReleaseKey) {
    const std::string label(signing::kKeyFileLabel);
    const std::string hex(64, 'a');
    // Nearly all rows change one thing in a good file, which is label + hex + "\n". The "too
    // large" row holds a complete key followed by newlines, enough of them to exceed the size
    // limit by themselves.
    const std::vector<std::pair<std::string, std::string>> contents = {
        {"empty", ""},
        {"label only", label + "\n"},
        {"a bare key as logseal writes it", hex + "\n"},
        {"another label", "tesselon-release-key ed448 " + hex + "\n"},
        {"63 digits", label + hex.substr(1) + "\n"},
        {"not hex", label + std::string(63, 'a') + "x\n"},
        {"more after the key", label + hex + " extra\n"},
        {"two lines", label + hex + "\n" + label + hex + "\n"},
        {"too large", label + hex + "\n" + std::string(signing::kMaxKeyFileSize, '\n')},
    };
    for (const auto& [what, content] : contents) {
        tmp.write("bad.key", content);
        std::string error;
        EXPECT_FALSE(signing::readSecretKeyFile(tmp.str("bad.key"), error).has_value()) << what;
        EXPECT_NE(error.find("bad.key"), std::string::npos) << what << ": " << error;
    }
    std::string error;
    EXPECT_FALSE(signing::readSecretKeyFile(tmp.str("missing.key"), error).has_value());
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    tmp.mkdirs("folder.key");
    EXPECT_FALSE(signing::readSecretKeyFile(tmp.str("folder.key"), error).has_value());
    EXPECT_NE(error.find("not a key file"), std::string::npos) << error;
    // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a reader
    // that simply opened it would hang the test.
    ASSERT_EQ(::mkfifo(tmp.str("fifo.key").c_str(), 0600), 0);
    EXPECT_FALSE(signing::readSecretKeyFile(tmp.str("fifo.key"), error).has_value()) << "a FIFO must not block";
    EXPECT_NE(error.find("not a key file"), std::string::npos) << error;

    // A Windows line ending after the key is accepted. It also shows that 64 times "a" is a valid
    // key text, so the rows above are not refused for their digits.
    tmp.write("crlf.key", label + hex + "\r\n");
    EXPECT_TRUE(signing::readSecretKeyFile(tmp.str("crlf.key"), error).has_value()) << error;
}

}  // namespace
