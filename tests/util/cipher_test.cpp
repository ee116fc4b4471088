/*
 * Checks the session cipher against fixed outputs: AES encryption, its Base64 form, the PKCS5
 * padding it applies and the key lengths it accepts. EncryptStr is checked as AesEncrypt under the
 * key joined from three build-time parts, followed by Base64Encode.
 */
#include "util/cipher.h"

#include <gtest/gtest.h>

#include <vector>

#include "session_key.h"

namespace {

// Vectors made with: printf '%s' TEXT | openssl enc -aes-192-cbc -K <hex of key> -iv <hex of key[0:16]> -base64 -A
TEST(SessionCipher, MatchesOpensslReferenceVectors) {
    // Its 24 bytes select AES-192, the variant the reference command names.
    const std::string key = "0123456789abcdefghijklmn";
    struct Row {
        std::string text, base64;
    };
    // The empty text still gives a full block of padding, and the 16-byte text two blocks, so its
    // Base64 is 44 characters, not 24.
    const Row rows[] = {
        {"", "JeWT8BqEoiJjz8Pd9KgzcA=="},
        {"hello", "WYv/Z62hE1ERZkWehD6oiw=="},
        {"0123456789abcdef", "aJp0pZjc2y7w0ijJfDJAmV5m7C512m1b1A+sTue5G8c="},
        {"会话abc123", "dqP3chi1fsKf0gCjgqz/2w=="},
    };
    for (const auto& r : rows) {
        auto enc = util::AesEncrypt(r.text, key);
        ASSERT_TRUE(enc.has_value()) << enc.error().message;
        EXPECT_EQ(util::Base64Encode(*enc), r.base64) << r.text;
    }
}

TEST(SessionCipher, EncryptStrUsesTheBuildKeyAndIsDeterministic) {
    std::string key = QUILLANE_KEY_PART1;
    key += QUILLANE_KEY_PART2;
    key += QUILLANE_KEY_PART3;
    // The three parts must join to a key AesEncrypt accepts; 24 bytes keeps EncryptStr on the same
    // cipher as the reference vectors.
    ASSERT_EQ(key.size(), 24u);
    for (const std::string& text :
         std::vector<std::string>{"", "session-abc", std::string(16, 'x'), std::string(33, 'y'), "中文会话"}) {
        auto a = util::EncryptStr(text);
        ASSERT_TRUE(a.has_value());
        // AesEncrypt's result is used unchecked because a 24-byte key must succeed.
        EXPECT_EQ(*a, util::Base64Encode(*util::AesEncrypt(text, key)));
        EXPECT_EQ(*a, *util::EncryptStr(text));
        // n bytes encrypt to 16 * (n / 16 + 1) bytes, so the Base64 length follows.
        size_t cipher_len = 16 * (text.size() / 16 + 1);
        // Base64 makes 4 characters of every 3 bytes, rounded up: 33 bytes give 16 * (2 + 1) = 48
        // cipher bytes and 4 * ((48 + 2) / 3) = 64 characters.
        EXPECT_EQ(a->size(), 4 * ((cipher_len + 2) / 3));
    }
    // Spot values of the formula: 16 cipher bytes give 24 characters, 32 give 44.
    EXPECT_EQ(util::EncryptStr("")->size(), 24u);
    EXPECT_EQ(util::EncryptStr(std::string(16, 'a'))->size(), 44u);
}

TEST(SessionCipher, PaddingAndKeySizes) {
    // Padding is never zero bytes long: an empty text gets a whole block of 0x10 bytes.
    EXPECT_EQ(util::PKCS5Padding("", 16), std::string(16, '\x10'));
    EXPECT_EQ(util::PKCS5Padding("abc", 16), "abc" + std::string(13, '\x0d'));
    EXPECT_EQ(util::PKCS5Padding(std::string(16, 'z'), 16).size(), 32u);
    // Any length other than 16, 24 or 32 fails, and the message names the length.
    for (size_t n : {0, 15, 17, 31}) {
        auto r = util::AesEncrypt("x", std::string(n, 'k'));
        ASSERT_FALSE(r.has_value()) << n;
        EXPECT_EQ(r.error().message, "crypto/aes: invalid key size " + std::to_string(n));
    }
    for (size_t n : {16, 24, 32}) EXPECT_TRUE(util::AesEncrypt("x", std::string(n, 'k')).has_value()) << n;
}

}  // namespace
