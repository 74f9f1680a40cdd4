/*
 * Stores a request's sequence number and its own copy of the peer's address.
 */
#include "kivra/transport/kotp_request.h"

const KoInt64 KotpRequest::Type = 0x831000B;

KotpRequest::KotpRequest() = default;

KoInt64 KotpRequest::GetType() const { return Type; }

KoUInt64 KotpRequest::GetSequence() const { return sequence; }

void KotpRequest::SetSequence(KoUInt64 value) { sequence = value; }

KoByte* KotpRequest::GetAddress() { return address; }

void KotpRequest::SetAddress(const void* from) {
    // A null source keeps the earlier address; any other must have 128 readable bytes.
    if (!from) return;
    const auto* bytes = static_cast<const KoByte*>(from);
    for (int i = 0; i < 128; i++) address[i] = bytes[i];
}
