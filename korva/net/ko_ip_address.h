#pragma once
// An IPv4 address and a port. The first number of the dotted text is the lowest byte of
// the 32-bit value, so the value in memory is in network byte order and goes unchanged
// into a socket address. Port 0 means no port is set.

#include "korva/core/ko_object.h"

class KoString;
class KoData;

class KORVA_API KoIPAddress : public KoObject {
public:
    static const KoInt64 Type;  // 0x8310001

    KoIPAddress();
    explicit KoIPAddress(KoIPAddress* other);
    explicit KoIPAddress(KoUInt32 value);
    KoIPAddress(KoUInt8 a1, KoUInt8 a2, KoUInt8 a3, KoUInt8 a4);
    // Parsed as by Set; a parse failure passes out of the constructor.
    explicit KoIPAddress(const char* text);
    explicit KoIPAddress(const KoWChar* text);
    explicit KoIPAddress(KoString* text);
    // A data record as ToData writes it; any other size, an octet past 255 or a port past
    // 65535 gives 0.0.0.0 port 0.
    explicit KoIPAddress(KoData* record);

    KoUInt8 GetAddr1() const;
    KoUInt8 GetAddr2() const;
    KoUInt8 GetAddr3() const;
    KoUInt8 GetAddr4() const;
    void SetAddr1(KoUInt8 v);
    void SetAddr2(KoUInt8 v);
    void SetAddr3(KoUInt8 v);
    void SetAddr4(KoUInt8 v);

    KoUInt32 GetValue() const;
    KoUInt32 ToUInt32() const;
    void SetValue(KoUInt32 v);  // the port stays
    void Set(KoUInt32 v);
    KoUInt16 GetThePort() const;
    void SetThePort(KoUInt16 p);

    // "a.b.c.d", optionally ":port" (without it the port stays). Anything but four dotted
    // decimal numbers of 0 to 255, and a port that is no decimal number of 0 to 65535,
    // throws InvalidArgument and leaves 0.0.0.0 port 0.
    void Set(const char* text);
    void Set(const KoWChar* text);
    void Set(KoString* text);

    // "a.b.c.d", then ":port" unless the port is 0 or 80. Give it back with Recycle.
    KoString* ToString() const;
    // Little-endian int32 elements: the count that follows (4 or 5), the four octets, and
    // the port unless it is 80 (20 bytes then, else 24). Give it back with Recycle.
    KoData* ToData() const;
    // Give back what ToString and ToData made; null asserts false.
    static void Recycle(KoString** text);
    static void Recycle(KoData** data);

    KoInt64 GetType() const override;

private:
    void SetOctet(int n, KoUInt8 v);

    KoUInt32 value = 0;
    KoUInt16 port = 0;
};
