/*
 * Builds 256-entry substitution tables from key bytes and runs buffers through them. A table
 * starts as the identity and the shuffles only move its entries, so it stays a permutation and can
 * be inverted. Both directions share one lookup loop.
 */
#include "korva/services/ko_encryption.h"

#include "korva/korva.h"
#include "korva/korva_internal.h"

namespace {

constexpr int MapSize = 256;

void RotateLeftOnce(KoByte* map) {
    KoByte first = map[0];
    for (int i = 0; i < MapSize - 1; i++) map[i] = map[i + 1];
    map[MapSize - 1] = first;
}

// Moves the last entry to index `at`, the entries from there up to 254 moving up one.
void LastTo(KoByte* map, int at) {
    KoByte last = map[MapSize - 1];
    for (int i = MapSize - 1; i > at; i--) map[i] = map[i - 1];
    map[at] = last;
}

void Shuffle(KoByte* map, int s) {
    // s runs from 1 to 255, so step * j never exceeds 256 - s and stays inside the map: s = 3
    // gives step 84 and insertions at 252, 168 and 84.
    int step = (MapSize - s) / s;
    if (s & 1)
        for (int i = 0; i < s; i++) RotateLeftOnce(map);
    for (int j = s; j >= 1; j--) LastTo(map, step * j);
}

void Scramble(const void* map, void* buffer, KoInt64 length) {
    if (!map || !buffer) return;
    auto* table = static_cast<const KoByte*>(map);
    auto* bytes = static_cast<KoByte*>(buffer);
    for (KoInt64 i = length - 1; i >= 0; i--) bytes[i] = table[bytes[i]];
}

}  // namespace

void KoEncryption::CreateEncryptionMapByChar(void* map, const void* key, KoInt64 keyLength) {
    auto* table = static_cast<KoByte*>(map);
    for (int i = 0; i < MapSize; i++) table[i] = static_cast<KoByte>(i);
    if (!key) return;
    auto* k = static_cast<const KoByte*>(key);
    for (KoInt64 i = 0; i < keyLength; i++)
        for (int s = k[i]; s >= 1; s--) Shuffle(table, s);
}

void KoEncryption::CreateDecryptionMapByChar(void* area, const void* key, KoInt64 keyLength) {
    auto* inverse = static_cast<KoByte*>(area);
    KoByte* forward = inverse + MapSize;
    CreateEncryptionMapByChar(forward, key, keyLength);
    // Where the forward map sends v to b, the inverse sends b back to v.
    for (int v = MapSize - 1; v >= 0; v--) inverse[forward[v]] = static_cast<KoByte>(v);
    korva::memClean(forward, MapSize);
}

void KoEncryption::Encryption(const void* map, void* buffer, KoInt64 length) {
    Scramble(map, buffer, length);
}

void KoEncryption::Decryption(const void* map, void* buffer, KoInt64 length) {
    Scramble(map, buffer, length);
}
