#pragma once
// One remote-call request: the named values of KotpContext, the sequence number that pairs a
// response with its request, and the socket address of the other side.

#include "kivra/transport/kotp_context.h"

class KIVRA_API KotpRequest : public KotpContext {
public:
    static const KoInt64 Type;  // 0x831000B

    KotpRequest();  // no values, sequence 0, address zero
    KoInt64 GetType() const override;

    KoUInt64 GetSequence() const;
    void SetSequence(KoUInt64 sequence);
    // The 128-byte socket address of the other side, owned by the request.
    KoByte* GetAddress();
    void SetAddress(const void* address);  // copies 128 bytes

private:
    KoUInt64 sequence = 0;
    KoByte address[128] = {};
};
