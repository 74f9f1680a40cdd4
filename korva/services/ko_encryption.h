#pragma once
// Byte-substitution scrambler: every byte of a buffer is replaced by its entry in a 256-byte
// map; the inverse map restores it. Maps can be built from a key by a deterministic shuffle.
// Not a cipher: it only keeps stored bytes from being read at a glance.

#include "korva/core/ko_types.h"

class KORVA_API KoEncryption {
public:
    // Fills a 256-byte map (a permutation of 0..255) from the key's bytes; an empty key, or
    // one of zero bytes only, gives the identity.
    static void CreateEncryptionMapByChar(void* map, const void* key, KoInt64 keyLength);
    // area holds 512 bytes: the first 256 receive the inverse of the key's map, the second
    // 256 are working space and are all zero on return.
    static void CreateDecryptionMapByChar(void* area, const void* key, KoInt64 keyLength);

    // Replace each byte b of the buffer by map[b], in place; the map passed decides the
    // direction. A length of 0 or below changes nothing.
    static void Encryption(const void* map, void* buffer, KoInt64 length);
    static void Decryption(const void* map, void* buffer, KoInt64 length);
};
