#pragma once
// Test hooks of the server's connection record.

#include "korva/core/ko_types.h"

class KoHttpConnect;

namespace korva {
struct HttpConnectProbe {
    // The bytes the record has copied inside its receive cache to drop what it had handed
    // out. Each received byte is copied there once at most, however many requests came
    // before it in one read.
    static KoInt64 BytesMoved(KoHttpConnect* connect);
};
}  // namespace korva
