/*
 * Checks the arguments of datagram calls and hands them to the system layer, turning its results
 * into -1 or false without throwing.
 */
#include "korva/net/ko_datagram.h"

#include "korva/os/os_socket.h"

namespace os = korva::os;

KoInt64 KoDatagram::SendTo(KoInt64 handle, const void* data, KoInt64 size, KoUInt32 address,
                           KoUInt16 port) {
    // Null data is accepted with size 0, so an empty datagram can be sent.
    if (handle <= 0 || size < 0 || (!data && size > 0)) return -1;
    int error = 0;
    return os::SocketSendTo(handle, data, size, address, port, &error);
}

KoInt64 KoDatagram::ReceiveFrom(KoInt64 handle, void* buffer, KoInt64 size, KoUInt32* address,
                                KoUInt16* port) {
    if (handle <= 0 || size < 0 || (!buffer && size > 0)) return -1;
    // Received into locals, so the caller's address and port stay untouched on failure; either
    // pointer may be null.
    KoUInt32 a = 0;
    KoUInt16 p = 0;
    int error = 0;
    KoInt64 n = os::SocketRecvFrom(handle, buffer, size, &a, &p, &error);
    if (n < 0) return -1;
    if (address) *address = a;
    if (port) *port = p;
    return n;
}

bool KoDatagram::SetReceiveBuffer(KoInt64 handle, KoInt32 bytes) {
    // The system call reports success as 0.
    return handle > 0 && os::SocketSetRecvBuffer(handle, bytes) == 0;
}

bool KoDatagram::LocalAddressToward(KoUInt32 peer, KoUInt16 port, KoUInt32* local) {
    KoUInt32 found = 0;
    if (!local || os::SocketLocalAddressToward(peer, port, &found) != 0) return false;
    *local = found;
    return true;
}
