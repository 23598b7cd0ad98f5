// SHA-1 and SHA-256 fed the same bytes on one pass (updateBoth): the digests of separate
// updates, for every pair of routines the CPU runs and pieces that start and end anywhere
// in a block.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>

#include "utils/SHA1.h"
#include "utils/SHA256.h"

namespace {

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

class BothDigests : public ::testing::TestWithParam<std::tuple<SHA1::Implementation, SHA256::Implementation>> {
protected:
    void SetUp() override {
        ASSERT_TRUE(SHA1::useImplementation(std::get<0>(GetParam())));
        ASSERT_TRUE(SHA256::useImplementation(std::get<1>(GetParam())));
    }
    void TearDown() override {
        SHA1::useImplementation(SHA1::supportedImplementations().back());
        SHA256::useImplementation(SHA256::supportedImplementations().back());
    }
};

TEST_P(BothDigests, AreThoseOfSeparateUpdatesWhereverThePiecesBreak) {
    const std::string message = randomBytes(70000, 5);
    const std::string sha1 = SHA1::from_string(message);
    const std::string sha256 = SHA256::from_string(message);
    for (const std::size_t piece : {1u, 7u, 63u, 64u, 65u, 1000u, 4096u, 70000u}) {
        SHA1 a;
        SHA256 b;
        for (std::size_t at = 0; at < message.size(); at += piece)
            updateBoth(a, b, message.data() + at, std::min(piece, message.size() - at));
        EXPECT_EQ(a.final(), sha1) << "pieces of " << piece;
        EXPECT_EQ(b.final(), sha256) << "pieces of " << piece;
    }
    // Digests that stand at different points of their message (one was fed bytes alone)
    // are fed apart, each as its own update would.
    SHA1 a;
    SHA256 b;
    a.update(message.data(), 10);
    updateBoth(a, b, message.data() + 10, message.size() - 10);
    EXPECT_EQ(a.final(), sha1);
    EXPECT_EQ(b.final(), SHA256::from_string(message.substr(10)));
}

std::vector<std::tuple<SHA1::Implementation, SHA256::Implementation>> pairs() {
    std::vector<std::tuple<SHA1::Implementation, SHA256::Implementation>> all;
    for (SHA1::Implementation one : SHA1::supportedImplementations())
        for (SHA256::Implementation two : SHA256::supportedImplementations()) all.emplace_back(one, two);
    return all;
}

INSTANTIATE_TEST_SUITE_P(EverySupported, BothDigests, ::testing::ValuesIn(pairs()),
                         [](const auto& info) {
                             return std::string(SHA1::implementationName(std::get<0>(info.param))) + "_" +
                                    SHA256::implementationName(std::get<1>(info.param));
                         });

}  // namespace
