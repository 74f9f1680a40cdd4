#pragma once
// Start and stop steps of the socket layer (KorvaInit, KorvaDispose).

// Linux sockets need no start-up; the steps keep their places in the order.
void SocketsStartup();
void SocketsCleanup();
