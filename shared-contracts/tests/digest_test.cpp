/*
 * Checks SHA-256 and base64 against known results. The digest cases run whole strings through the
 * one-shot hex call, then feed a million bytes piece by piece into one object, whose finish result
 * passes through to_hex and must equal the one-shot digest. Base64 is tested by input length,
 * since that decides the padding.
 */
#include <gtest/gtest.h>

#include "shared_contracts/digest.hpp"

using shared_contracts::Sha256;

TEST(Sha256, MatchesTheStandardVectors) {
    struct Case { std::string input; const char* digest; };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // 55 and 56 bytes: the padding boundaries.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(Sha256::hex(c.input), c.digest) << c.input.size();

    std::string big(1000000, 'a');
    Sha256 pieces;  // the same input in uneven pieces
    // 37 does not divide the 64-byte block, so pieces straddle block borders. 1000000 is 37 *
    // 27027 + 1, so substr clips the last piece to one byte.
    for (std::size_t i = 0; i < big.size(); i += 37) pieces.update(std::string_view(big).substr(i, 37));
    EXPECT_EQ(Sha256::to_hex(pieces.finish()), Sha256::hex(big));
}

TEST(Base64, PadsAsTheStandardSays) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff", 2), "AP8="}};
    for (const auto& [in, out] : cases) EXPECT_EQ(shared_contracts::base64_encode(in), out);
}
