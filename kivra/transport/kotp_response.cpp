/*
 * Holds the sequence number and peer address that go with a response.
 */
#include "kivra/transport/kotp_response.h"

const KoInt64 KotpResponse::Type = 0x831000C;

KotpResponse::KotpResponse() = default;

KoInt64 KotpResponse::GetType() const { return Type; }

KoUInt64 KotpResponse::GetSequence() const { return sequence; }

void KotpResponse::SetSequence(KoUInt64 value) { sequence = value; }

KoByte* KotpResponse::GetAddress() { return address; }

// The bytes are copied, so the caller's buffer may go afterwards; null keeps the earlier address.
void KotpResponse::SetAddress(const void* from) {
    if (!from) return;
    const auto* bytes = static_cast<const KoByte*>(from);
    for (int i = 0; i < 128; i++) address[i] = bytes[i];
}
