#pragma once
// A client socket: TCP connected to an address and port, or UDP ready to use (neither bound
// nor connected), with send and receive time-outs. Connect closes an earlier socket first.
//
// Connect throws KoSocketException: SocketErrorInvalidSocket for a protocol other than TCP
// or UDP (no socket is made) or when no socket can be made, SocketErrorOnOperation when
// the blocking mode cannot be set, SocketConnectFailed when the TCP connection fails. A
// failed Connect leaves no socket open.

#include "korva/net/ko_socket.h"

class KORVA_API KoSocketClient : public KoSocket {
public:
    static const KoInt64 Type;            // 0x8310007
    static const KoInt32 DefaultTimeout;  // 60000 ms

    KoSocketClient();
    ~KoSocketClient() override;  // closes the socket

    KoInt64 Send(void* buffer, KoInt64 size) override;
    KoInt64 Recv(void* buffer, KoInt64 size) override;
    void Close() override;
    KoInt64 GetHandle() override;

    virtual void Connect(KoIPAddress* address, KoUInt16 port, KoInt32 sendTimeout,
                         KoInt32 recvTimeout, bool blocking, KoUInt64 protocol);
    virtual void Connect(KoIPAddress* address, KoUInt16 port, KoInt32 sendTimeout,
                         KoInt32 recvTimeout, bool blocking);  // TCP
    // The address's own port; 60000 ms time-outs, blocking, TCP.
    virtual void Connect(KoIPAddress* address);
    virtual void Connect(KoIPAddress* address, KoUInt16 port);

    // Both time-outs of the open socket, to the low 32 bits of the argument.
    void SetTimeout(KoInt64 milliseconds);

    KoInt64 GetType() const override;

protected:
    virtual void Init(KoIPAddress* address, KoUInt16 port, KoInt32 sendTimeout, KoInt32 recvTimeout,
                      bool blocking, KoUInt64 protocol);
};
