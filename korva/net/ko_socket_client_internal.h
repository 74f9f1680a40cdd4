#pragma once
// Socket opening shared by the client and the server socket.

#include "korva/core/ko_types.h"

namespace korva {
// A new socket of the protocol with its blocking mode and time-outs set; the socket
// exceptions of KoSocketClient::Connect. Shared with the server socket.
KoInt64 OpenSocket(KoUInt64 protocol, KoInt32 sendTimeout, KoInt32 recvTimeout, bool blocking,
                   bool withSystemError);
}  // namespace korva
