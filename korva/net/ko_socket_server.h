#pragma once
// A socket bound to a port on every interface: TCP listening for connections, or UDP for
// datagrams (the peer transport opens one with 100 ms time-outs). Port 0 takes any free
// port; GetPort reads the bound one back.
//
// The constructors throw KoSocketException: SocketErrorInvalidSocket (a protocol other
// than TCP or UDP, or no socket), SocketErrorOnOperation (blocking mode), SocketBindFailed
// (with the errno value). A failed construction leaves no socket open.

#include "korva/core/ko_object.h"

class KoSocket;

class KORVA_API KoSocketServer : public KoObject {
public:
    static const KoInt64 Type;  // 0x8310008

    // 60000 ms time-outs, blocking, backlog 511, TCP.
    explicit KoSocketServer(KoUInt16 port);
    KoSocketServer(KoUInt16 port, KoInt32 sendTimeout, KoInt32 recvTimeout, bool blocking,
                   KoInt32 backlog);
    KoSocketServer(KoUInt16 port, KoInt32 sendTimeout, KoInt32 recvTimeout, bool blocking,
                   KoInt32 backlog, KoUInt64 protocol);
    ~KoSocketServer() override;  // CloseServer
    KoSocketServer(const KoSocketServer&) = delete;
    KoSocketServer& operator=(const KoSocketServer&) = delete;

    // Waits for a connection; the target gets its handle and the peer's address and port.
    // A failure leaves the target unchanged: a caller tells success by its handle.
    void Accept(KoSocket* target);
    KoInt64 GetHandle();
    KoUInt16 GetPort();
    // Closes the socket once; later calls close nothing.
    void CloseServer();

    KoInt64 GetType() const override;

private:
    void Init(KoUInt16 port, KoInt32 sendTimeout, KoInt32 recvTimeout, bool blocking,
              KoInt32 backlog, KoUInt64 protocol);

    KoInt64 handle = 0;
    KoUInt16 port = 0;
};
