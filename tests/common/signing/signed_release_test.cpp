/*
 * Checks the writers and readers of the three signing formats: the signature document, the
 * statement carried inside it as a string, and the content digests list. Good documents are
 * written and read back. Then tables of Refusal rows feed each reader texts that break its rules
 * and compare the errors, which are pairs of a location and a message. Those texts are built by
 * hand, since the writers are expected to refuse them. A last test covers the URLs at which the
 * signature and the digests stand.
 */
#include "signing/SignedRelease.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "signing/Hex.h"
#include "signing_fixture.h"
#include "utils/SHA256.h"

namespace {

using signing::ReadErrors;
using signing_test::fixedKey;
using signing_test::kManifest;
using signing_test::signedDocument;
using signing_test::statementFor;

// Whether some error is at `location` with a message containing `message`.
bool hasError(const ReadErrors& errors, const std::string& location, const std::string& message) {
    // The location must be equal, while the message need only contain the wanted part. An empty
    // wanted part fits any message, because find returns 0 for it; rows that fix just the location
    // rely on this.
    for (const auto& [at, text] : errors)
        if (at == location && text.find(message) != std::string::npos) return true;
    return false;
}

// Puts the errors into a failure message, one to a line, so that a failed row shows what the
// reader said instead.
std::string listed(const ReadErrors& errors) {
    std::string text;
    for (const auto& [at, message] : errors) text += "\n  " + at + ": " + message;
    return text.empty() ? " (none)" : text;
}

// JSON text of a string value, for documents built by hand.
std::string jsonString(const std::string& text) {
    // Escapes quotes and backslashes and nothing else. Control characters would pass through raw
    // and make the JSON invalid, so give it plain text.
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    return quoted + "\"";
}

TEST(SignatureDocument, IsSignedOverTheDomainAndTheStatementBytesAndReadsBack) {
    const auto key = fixedKey(1);
    const signing::ReleaseStatement statement = statementFor(kManifest);
    const std::string text = signedDocument(statement, {&key});

    ReadErrors errors;
    const auto document = signing::readSignatureDocument(text, errors);
    ASSERT_TRUE(document.has_value()) << listed(errors);
    ASSERT_EQ(document->signatures.size(), 1u);
    EXPECT_EQ(document->signatures[0].keyid, key.publicKey().id());
    signing::Signature signature{};
    ASSERT_TRUE(signing::decodeHex(document->signatures[0].sig, signature.data(), signature.size()));
    // The signed bytes are the domain name, one zero byte and the statement exactly as it stands
    // in the document. The zero is added as a char because a zero inside the literal would end the
    // string there. The domain name contains no zero byte, so the place where the statement starts
    // is unambiguous.
    EXPECT_TRUE(signing::verifySignature(key.publicKey(), std::string("tesselon-release-statement-v1") + '\0' +
                                                              document->statement,
                                         signature));
    EXPECT_FALSE(signing::verifySignature(key.publicKey(), document->statement, signature))
        << "the statement alone is not what is signed";

    // Reading takes two steps: the document gives the statement as a string, whose exact bytes
    // were signed, and this call parses that string. Writing the JSON anew before checking the
    // signature could change the bytes.
    const auto read = signing::readReleaseStatement(document->statement, errors);
    ASSERT_TRUE(read.has_value()) << listed(errors);
    EXPECT_EQ(read->channel, "release");
    EXPECT_EQ(read->manifest, "linux.json");
    EXPECT_EQ(read->manifestSha256, SHA256::from_string(kManifest));
    EXPECT_EQ(read->expires, statement.expires);
    EXPECT_EQ(read->digestsSha256, SHA256::from_string(signing_test::kDigests));
    EXPECT_EQ(read->sequence, 5u);
    EXPECT_EQ(signedDocument(statement, {&key}), text) << "the same statement and key give the same bytes";
}

TEST(SignatureDocument, TheWriterRefusesWhatTheReaderWouldRefuse) {
    const auto key = fixedKey(1);
    std::string error;
    signing::ReleaseStatement statement = statementFor(kManifest);
    // Still 64 characters, but an upper-case digit breaks the form the reader demands. The error
    // has to name the member at fault.
    statement.manifestSha256[0] = 'A';
    EXPECT_FALSE(signing::writeSignatureDocument(statement, {&key}, error).has_value());
    EXPECT_NE(error.find(".manifestSha256"), std::string::npos) << error;

    // Starts again from a good statement, so that the next two refusals can only come from the
    // number of keys.
    statement = statementFor(kManifest);
    EXPECT_FALSE(signing::writeSignatureDocument(statement, {}, error).has_value());
    // One key more than the limit of 16. It is the same key 17 times, and the error must be about
    // the count.
    const std::vector<const signing::SigningKey*> seventeen(17, &key);
    EXPECT_FALSE(signing::writeSignatureDocument(statement, seventeen, error).has_value());
    EXPECT_NE(error.find("1 to 16 keys"), std::string::npos) << error;
}

// One row of a refusal table: what names the case in failure messages, text goes to the reader,
// location must match exactly and message in part.
struct Refusal {
    const char* what;
    std::string text;
    std::string location;
    std::string message;
};

// Wraps a statement in a document of the right form. The key id and signature have the right
// length and digits but belong to no key, which is enough because the reader checks form and not
// signatures.
std::string withStatement(const std::string& statement) {
    return "{\"signatures\":[{\"keyid\":\"" + std::string(16, 'a') + "\",\"sig\":\"" + std::string(128, 'b') +
           "\"}],\"statement\":" + jsonString(statement) + "}";
}

TEST(SignatureDocument, TheReaderRefusesEveryMalformedDocumentWithALocatedError) {
    const std::string root = "ReleaseSignature.json";
    const std::string keyid(16, 'a');
    const std::string sig(128, 'b');
    auto entry = [](const std::string& id, const std::string& s) {
        return "{\"keyid\":\"" + id + "\",\"sig\":\"" + s + "\"}";
    };
    std::string seventeen = "[";
    // Seventeen well-formed entries, one over the limit, so that the count is the one thing wrong
    // with the list. The comma goes before every entry but the first.
    for (int i = 0; i < 17; ++i) seventeen += (i ? "," : "") + entry(keyid, sig);
    seventeen += "]";
    // insert(1, ...) puts the unknown member right behind the opening brace. In the "too large"
    // row the statement alone fills the size limit, so the text around it goes over. The last two
    // rows hold 30000 brackets or commas and must be refused for their amount of structure; the
    // commas are not nested, so a limit on depth alone would not catch them.
    const std::vector<Refusal> cases = {
        {"not JSON", "sig", root, ""},
        {"a list", "[]", root, "Expected object"},
        {"nothing", "", root, ""},
        {"an unknown key", withStatement("{}").insert(1, "\"note\":1,"), root + ".note", "Unknown key"},
        {"a key twice", "{\"statement\":\"a\",\"statement\":\"b\",\"signatures\":[" + entry(keyid, sig) + "]}", root,
         "Duplicate key"},
        {"no signatures", "{\"signatures\":[],\"statement\":\"{}\"}", root + ".signatures", "at least one"},
        {"seventeen signatures", "{\"signatures\":" + seventeen + ",\"statement\":\"{}\"}", root + ".signatures",
         "More than 16"},
        {"an upper-case key id", "{\"signatures\":[" + entry(std::string(16, 'A'), sig) + "],\"statement\":\"{}\"}",
         root + ".signatures[0].keyid", "16 lower-case"},
        {"a short key id", "{\"signatures\":[" + entry(keyid.substr(1), sig) + "],\"statement\":\"{}\"}",
         root + ".signatures[0].keyid", "16 lower-case"},
        {"a signature not in hex", "{\"signatures\":[" + entry(keyid, std::string(127, 'b') + "g") + "],\"statement\":\"{}\"}",
         root + ".signatures[0].sig", "128 lower-case"},
        {"a long signature", "{\"signatures\":[" + entry(keyid, sig + "00") + "],\"statement\":\"{}\"}",
         root + ".signatures[0].sig", "128 lower-case"},
        {"a signature as a number", "{\"signatures\":[{\"keyid\":\"" + keyid + "\",\"sig\":1}],\"statement\":\"{}\"}",
         root + ".signatures[0].sig", "Expected string value"},
        {"no statement", "{\"signatures\":[" + entry(keyid, sig) + "]}", root + ".statement", "Missing"},
        {"a statement as an object", "{\"signatures\":[" + entry(keyid, sig) + "],\"statement\":{}}",
         root + ".statement", "Expected string value"},
        {"too large", withStatement(std::string(signing::kMaxSignatureDocumentSize, ' ')), root, "Larger than"},
        {"deeply nested", std::string(30000, '['), root, "More structure"},
        {"a long list of nothing", "{\"signatures\":[" + std::string(30000, ',') + "]}", root, "More structure"},
    };
    for (const Refusal& c : cases) {
        // Each row gets its own list, so an error left by an earlier row cannot satisfy this one.
        ReadErrors errors;
        EXPECT_FALSE(signing::readSignatureDocument(c.text, errors).has_value()) << c.what;
        EXPECT_TRUE(hasError(errors, c.location, c.message))
            << c.what << ": wanted \"" << c.message << "\" at " << c.location << ", got" << listed(errors);
    }
}

TEST(ReleaseStatement, TheReaderRefusesEveryMalformedStatementWithALocatedError) {
    // Errors in a statement are located below the document that carries it, even when the
    // statement is read on its own as here.
    const std::string root = "ReleaseSignature.json.statement";
    const std::string sha1(40, '1');
    const std::string sha256(64, '2');
    // A good statement with the members of `changes` replaced (an empty value: left out),
    // and those it does not know added.
    auto statement = [&](std::map<std::string, std::string> changes) {
        // The values are raw JSON text, so quotes belong to the value: 3 gives a number, and
        // "release" needs its own quotes to be a string. The map sorts its keys, so the members
        // come out in alphabetical order.
        std::map<std::string, std::string> members = {
            {"channel", "\"release\""},      {"digestsSha256", "\"" + sha256 + "\""}, {"expires", "1782950400"},
            {"manifest", "\"linux.json\""}, {"manifestSha256", "\"" + sha256 + "\""}, {"sequence", "3"},
        };
        for (const auto& [key, value] : changes) members[key] = value;
        // The opening brace is written with the first member that is not left out, and the later
        // ones get a comma. At least one member must therefore keep a value.
        std::string text;
        for (const auto& [key, value] : members)
            if (!value.empty()) text += (text.empty() ? "{" : ",") + jsonString(key) + ":" + value;
        return text + "}";
    };
    ReadErrors errors;
    // The unchanged statement has to be accepted first. Otherwise every row below could be refused
    // for a reason that has nothing to do with its change.
    ASSERT_TRUE(signing::readReleaseStatement(statement({}), errors).has_value()) << listed(errors);

    // A missing number and 0 give the same error, and an empty channel counts as a missing one.
    // The "v1/linux.json" row shows that manifest is a bare file name. The row with the digests
    // themselves shows that the statement holds just the hash of the list, not the list.
    const std::vector<Refusal> cases = {
        {"an unknown key", statement({{"extra", "true"}}), root + ".extra", "Unknown key"},
        {"no channel", statement({{"channel", ""}}), root + ".channel", "Missing"},
        {"an empty channel", statement({{"channel", "\"\""}}), root + ".channel", "Missing"},
        {"no expiry", statement({{"expires", ""}}), root + ".expires", "Missing or 0"},
        {"a negative expiry", statement({{"expires", "-1"}}), root + ".expires", "Value out of range"},
        {"an expiry as text", statement({{"expires", "\"2026-07-02T00:00:00Z\""}}), root + ".expires",
         "Expected non-negative integer"},
        {"no sequence", statement({{"sequence", ""}}), root + ".sequence", "Missing or 0"},
        {"sequence 0", statement({{"sequence", "0"}}), root + ".sequence", "Missing or 0"},
        {"a manifest path", statement({{"manifest", "\"v1/linux.json\""}}), root + ".manifest", "without \"/\""},
        {"an upper-case manifest digest", statement({{"manifestSha256", "\"" + std::string(64, 'A') + "\""}}),
         root + ".manifestSha256", "64 lower-case"},
        {"no digests pin", statement({{"digestsSha256", ""}}), root + ".digestsSha256", "64 lower-case"},
        {"a SHA-1 as digests pin", statement({{"digestsSha256", "\"" + sha1 + "\""}}), root + ".digestsSha256",
         "64 lower-case"},
        {"the digests themselves", statement({{"digests", "{\"" + sha1 + "\":\"" + sha256 + "\"}"}}),
         root + ".digests", "Unknown key"},
        {"a statement that is no object", "\"release\"", root, "Expected object"},
    };
    for (const Refusal& c : cases) {
        // The list is shared by all rows and has to be emptied, or an error of an earlier row
        // could pass for one of this row.
        errors.clear();
        EXPECT_FALSE(signing::readReleaseStatement(c.text, errors).has_value()) << c.what << ": " << c.text;
        EXPECT_TRUE(hasError(errors, c.location, c.message))
            << c.what << ": wanted \"" << c.message << "\" at " << c.location << ", got" << listed(errors);
    }
}

TEST(ContentDigests, RoundTripAndTheReaderRefusesWhatIsNotADigestList) {
    // An empty list is valid and is written as an empty object with a newline, not refused.
    signing::ContentDigests digests;
    std::string error;
    const auto empty = signing::writeContentDigests(digests, error);
    ASSERT_TRUE(empty.has_value()) << error;
    EXPECT_EQ(*empty, "{}\n");
    // A large channel: a Java runtime names some 600 contents and their LZMA copies, and a
    // channel lists several releases.
    for (int i = 0; i < 20000; ++i) {
        const std::string n = std::to_string(i);
        // The first 40 digits of a SHA-256 stand in for a SHA-1 as the key. The reader checks
        // length and digits and cannot tell the difference, and each number gives its own key.
        digests[SHA256::from_string(n).substr(0, 40)] = SHA256::from_string("content " + n);
    }
    const auto text = signing::writeContentDigests(digests, error);
    ASSERT_TRUE(text.has_value()) << error;
    ReadErrors errors;
    // Compares the whole map, so a lost, added or changed entry among the 20000 fails the test.
    EXPECT_EQ(signing::readContentDigests(*text, errors), digests) << listed(errors);

    const std::string root = "ContentDigests.json";
    const std::string sha1(40, '1');
    const std::string sha256(64, '2');
    // The wrong lengths are 41 digits for a key and 62 for a value. Errors about an entry are
    // located by its key in square brackets, even when the key itself is what is wrong. The
    // oversized text is one byte above the limit.
    const std::vector<Refusal> cases = {
        {"a list", "[]", root, "Expected object"},
        {"a key that is no SHA-1", "{\"" + sha1 + "0\":\"" + sha256 + "\"}", root + "[" + sha1 + "0]", "40 lower-case"},
        {"a value that is no SHA-256", "{\"" + sha1 + "\":\"" + sha256.substr(2) + "\"}", root + "[" + sha1 + "]",
         "64 lower-case"},
        {"a number", "{\"" + sha1 + "\":5}", root + "[" + sha1 + "]", "Expected string value"},
        {"too large", std::string(signing::kMaxContentDigestsSize + 1, ' '), root, "Larger than"},
    };
    for (const Refusal& c : cases) {
        errors.clear();
        EXPECT_FALSE(signing::readContentDigests(c.text, errors).has_value()) << c.what;
        EXPECT_TRUE(hasError(errors, c.location, c.message))
            << c.what << ": wanted \"" << c.message << "\" at " << c.location << ", got" << listed(errors);
    }
    // The length stays 64 but X is no hex digit: the writer checks the digests too and does not
    // write a list that the reader would refuse.
    digests.begin()->second[0] = 'X';
    EXPECT_FALSE(signing::writeContentDigests(digests, error).has_value());
}

TEST(SignedReleaseUrls, SitBesideTheManifestsTheyBelongTo) {
    const std::string manifest = "https://u.example.com/v1/products/launcher/" + std::string(40, '0') + "/linux.json";
    // The suffix is added to the whole URL and does not replace ".json", so linux.json gets
    // linux.json.sig and linux.json.sha256 beside it.
    EXPECT_EQ(signing::signatureDocumentUrl(manifest), manifest + ".sig");
    EXPECT_EQ(signing::contentDigestsUrl(manifest), manifest + ".sha256");
    // The file name is what follows the last slash, and a text without a slash is returned whole.
    // This is the form the manifest member of a statement has.
    EXPECT_EQ(signing::manifestFileName(manifest), "linux.json");
    EXPECT_EQ(signing::manifestFileName("linux.json"), "linux.json");
}

}  // namespace
