/*
 * Checks the byte maps built from a key and their use on a buffer. A key becomes a table of 256
 * entries, Encryption replaces each byte by its entry, and Decryption does the same with the
 * reverse table. The tests fix the tables of a few small keys, then run longer keys there and
 * back. The decryption map needs 512 bytes: the first 256 hold the result and the rest is working
 * space.
 */
#include "korva/services/ko_encryption.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <string>
#include <vector>

namespace {

using Map = std::array<KoByte, 256>;

Map MapOf(const std::vector<KoByte>& key) {
    Map map{};
    KoEncryption::CreateEncryptionMapByChar(map.data(), key.data(),
                                            static_cast<KoInt64>(key.size()));
    return map;
}

Map Identity() {
    Map map{};
    std::iota(map.begin(), map.end(), 0);
    return map;
}

}  // namespace

TEST(KoEncryption, KeysWithoutShufflesGiveTheIdentity) {
    EXPECT_EQ(MapOf({}), Identity());
    // Zero bytes in a key add no shuffle, so this key acts like an empty one.
    EXPECT_EQ(MapOf({0, 0, 0}), Identity());
    Map map{};
    KoEncryption::CreateEncryptionMapByChar(map.data(), nullptr, 5);
    EXPECT_EQ(map, Identity());
}

TEST(KoEncryption, KnownMaps) {
    // Key 1: one left rotation.
    Map one = MapOf({1});
    for (int i = 0; i < 255; i++) EXPECT_EQ(one[i], i + 1);
    EXPECT_EQ(one[255], 0);

    // Key 2: the shuffle with 2 moves 255 to 254 and then 254 to 127; the shuffle with 1
    // rotates left once.
    Map expected{};
    for (int i = 0; i <= 125; i++) expected[i] = static_cast<KoByte>(i + 1);
    expected[126] = 254;
    for (int i = 127; i <= 253; i++) expected[i] = static_cast<KoByte>(i);
    expected[254] = 255;
    expected[255] = 0;
    EXPECT_EQ(MapOf({2}), expected);
}

TEST(KoEncryption, DecryptionMapUndoesEncryptionAndClearsItsWorkingSpace) {
    const std::vector<std::vector<KoByte>> keys = {
        {1}, {255}, {0x4B, 0x6F, 0x72, 0x76, 0x61}, {200, 0, 17, 254, 3}};
    std::vector<KoByte> plain(300);
    // The values wrap after 255, so 0 to 43 occur twice among the 300 bytes.
    std::iota(plain.begin(), plain.end(), 0);  // every byte value, some twice
    for (const auto& key : keys) {
        Map forward = MapOf(key);
        std::vector<KoByte> sorted(forward.begin(), forward.end());
        std::sort(sorted.begin(), sorted.end());
        // Sorted, the map must be 0 to 255: a value occurring twice could not be decrypted.
        EXPECT_TRUE(std::equal(sorted.begin(), sorted.end(), Identity().begin()));

        std::array<KoByte, 512> area;
        // Filled with a nonzero value, so the zeros found later must have been written by the
        // call.
        area.fill(0xAA);
        KoEncryption::CreateDecryptionMapByChar(area.data(), key.data(),
                                                static_cast<KoInt64>(key.size()));
        for (int i = 256; i < 512; i++) ASSERT_EQ(area[i], 0) << i;

        std::vector<KoByte> buffer = plain;
        KoEncryption::Encryption(forward.data(), buffer.data(),
                                 static_cast<KoInt64>(buffer.size()));
        EXPECT_NE(buffer, plain);
        // plain[5] is 5, so its replacement is entry 5 of the map.
        EXPECT_EQ(buffer[5], forward[5]);
        KoEncryption::Decryption(area.data(), buffer.data(), static_cast<KoInt64>(buffer.size()));
        EXPECT_EQ(buffer, plain);
    }
}

TEST(KoEncryption, EmptyOrNegativeLengthChangesNothing) {
    Map map = MapOf({1});
    std::vector<KoByte> buffer{1, 2, 3};
    KoEncryption::Encryption(map.data(), buffer.data(), 0);
    KoEncryption::Decryption(map.data(), buffer.data(), -4);
    EXPECT_EQ(buffer, (std::vector<KoByte>{1, 2, 3}));
}
