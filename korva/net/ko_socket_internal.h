#pragma once
// Start and stop steps of the socket layer (KorvaInit, KorvaDispose), and its shared
// failure reading.

#include "korva/core/ko_types.h"

class KoSocketException;

// Linux sockets need no start-up; the steps keep their places in the order.
void SocketsStartup();
void SocketsCleanup();

namespace korva {
// The socket exception for a failed transfer on the handle: a blocking socket whose wait
// ran out reads as SocketErrorTimeout.
KoSocketException* TransferError(KoInt64 handle, int error);
}  // namespace korva
