#pragma once
// A socket handle with a peer address, and the two byte loops through which every HTTP
// exchange of the library goes. Handle 0 means no socket. The destructor does not close
// the handle: a socket filled by KoSocketServer::Accept leaves closing to its owner.
//
// Failures are KoSocketException pointers (KoSocketExceptionCode): SocketErrorTimeout when
// a blocking socket's time-out runs out, SocketErrorConnectionClose when the peer closed,
// SocketConnectReset, SocketConnectAborted, SocketErrorNotConnect, SocketConnectRefused,
// and SystemError with the errno value for anything else.

#include "korva/core/ko_object.h"
#include "korva/net/ko_socket_exception.h"

class KoIPAddress;

class KORVA_API KoSocket : public KoObject {
public:
    static const KoInt64 Type;  // 0x8310006
    // Milliseconds for which Send keeps retrying while the system has no buffer space.
    static KoInt32 Timeout;  // 2000

    KoSocket();
    explicit KoSocket(KoInt64 handle);
    ~KoSocket() override;
    KoSocket(const KoSocket&) = delete;
    KoSocket& operator=(const KoSocket&) = delete;

    // A negative size throws ArgumentOutOfRange; without a handle they return -1.
    virtual KoInt64 Send(void* buffer, KoInt64 size);
    virtual KoInt64 Recv(void* buffer, KoInt64 size);
    // Closes a held handle and forgets it.
    virtual void Close();
    // The owned peer address (never null; 0.0.0.0 port 0 until Accept fills it).
    virtual KoIPAddress* GetIPAddress();
    virtual KoInt64 GetHandle();
    virtual void SetHandle(KoInt64 handle);

    // All size bytes, in pieces of at most 4096; returns size.
    static KoInt64 Send(KoInt64 handle, const void* buffer, KoInt64 size);
    // One receive of up to size bytes; the peer closing throws SocketErrorConnectionClose,
    // a negative size ArgumentOutOfRange.
    static KoInt64 Recv(KoInt64 handle, void* buffer, KoInt64 size);

    KoInt64 GetType() const override;

protected:
    // The exception for an errno value of a transfer.
    static KoSocketException* SysErrCodeToException(KoInt32 systemError);

    KoInt64 handle = 0;

private:
    KoIPAddress* address;
};
