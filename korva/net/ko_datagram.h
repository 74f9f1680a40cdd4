#pragma once
// Datagram transfer on a bound UDP socket (a KoSocketServer made with protocol UDP), for
// transports that run their own protocol over it. Addresses are KoIPAddress values (first
// octet in the lowest byte); ports are in host byte order.

#include "korva/core/ko_types.h"

class KORVA_API KoDatagram {
public:
    // One datagram; the bytes sent, or -1 when the system refused it (nothing is thrown:
    // datagrams may be lost anyway).
    static KoInt64 SendTo(KoInt64 handle, const void* data, KoInt64 size, KoUInt32 address,
                          KoUInt16 port);
    // One datagram into the buffer, waiting at most the socket's receive time-out. Gives the
    // datagram's real length, which is larger than size when it did not fit (its rest is
    // lost, so the caller drops it), or -1 when nothing came in.
    static KoInt64 ReceiveFrom(KoInt64 handle, void* buffer, KoInt64 size, KoUInt32* address,
                               KoUInt16* port);
    // Asks for a larger receive buffer; the system may grant less. False when refused.
    static bool SetReceiveBuffer(KoInt64 handle, KoInt32 bytes);
    // The address of the local interface that datagrams to the peer leave from (the source
    // address of the route to it; 127.0.0.1 for a loopback peer). Nothing is sent. False,
    // and *local untouched, when no route leads there.
    static bool LocalAddressToward(KoUInt32 peer, KoUInt16 port, KoUInt32* local);
};
