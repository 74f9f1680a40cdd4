#pragma once
// One KoDP datagram in memory (the peer's socket address and the packet bytes) and the
// pool engines take packets from.
//
// Wire format: a 62-byte header ("KoDP", 16-bit type, 8 reserved bytes, 16-byte sender
// id, 16-byte receiver id, 64-bit transfer id, 8-byte type field) and a body by type;
// every field little-endian. KoDPWire names the offsets and lengths.

#include "kivra/kivra_api.h"
#include "korva/core/ko_object_cache.h"
#include "korva/services/ko_critical_section.h"

class KoIPAddress;

struct KoDPPacketType {
    static constexpr KoInt16 Announce = 0x0100;
    static constexpr KoInt16 Request = 0x0200;
    static constexpr KoInt16 Data = 0x0300;
    static constexpr KoInt16 Done = 0x0400;
    static constexpr KoInt16 Alive = 0x0500;
    static constexpr KoInt16 Custom = 0x0600;
};

struct KIVRA_API KoDPWire {
    static constexpr KoInt64 HeaderSize = 62;
    static constexpr KoInt64 TypeAt = 4;
    static constexpr KoInt64 SenderIdAt = 14;
    static constexpr KoInt64 ReceiverIdAt = 30;
    static constexpr KoInt64 TransferIdAt = 46;
    static constexpr KoInt64 FieldAt = 54;        // the type field
    static constexpr KoInt64 SegmentSizeAt = 62;  // Announce
    static constexpr KoInt64 CountAt = 62;        // Data: byte count n
    static constexpr KoInt64 NumbersAt = 56;      // Request: segment numbers
    static constexpr KoInt64 DataAt = 64;         // Data: the bytes
    static constexpr KoInt64 IdSize = 16;

    static constexpr KoInt64 AnnounceSize = 372;
    static constexpr KoInt64 RequestSize = 456;
    static constexpr KoInt64 DataSize = 576;
    static constexpr KoInt64 DoneSize = 62;
    static constexpr KoInt64 AliveSize = 62;
    static constexpr KoInt64 AliveAddressSize = 66;

    static constexpr KoInt64 MaxRequestCount = 50;
    static constexpr KoInt64 DataArea = 512;        // largest segment of a known-size transfer
    static constexpr KoInt64 MaxSegmentSize = 536;  // largest that fits a received datagram
    static constexpr KoInt64 MaxDatagram = 600;     // longer datagrams are dropped
    static constexpr KoUInt64 OpenEnded = ~0ull;    // total size of a stream
    // Done's field: 0 the transfer is complete (or refused); NotHeld the receiver holds no
    // such transfer, and its sender announces it again.
    static constexpr KoUInt64 NotHeld = 1;

    // Little-endian fields of a packet; the caller keeps at + width within the bytes.
    static KoUInt64 Get(const KoByte* bytes, KoInt64 at, int width);
    static void Put(KoByte* bytes, KoInt64 at, KoUInt64 value, int width);
};

class KIVRA_API KoDPPacket : public KoObject {
public:
    static constexpr KoInt64 AddressSize = 128;
    static constexpr KoInt64 Capacity = 896;

    // Family 2, everything else zero, packet length 0.
    KoDPPacket();

    KoByte* GetHeader();
    KoInt64 GetSize() const;
    // Lengths of 897 and more (and negative ones) throw ArgumentOutOfRange and leave the
    // length as it was; the bytes are not touched.
    void SetSize(KoInt64 n);

    KoByte* GetAddress();
    void SetAddress(const KoByte* address);
    void CopyAddress(KoDPPacket* other);
    void Reset();

    // The 128-byte socket address: family 2, the port in network order, the IPv4 value.
    static void MakeAddress(KoByte* address, KoIPAddress* ip, KoUInt16 port);
    static void MakeAddress(KoByte* address, KoUInt32 ip, KoUInt16 port);
    static KoUInt32 AddressValue(const KoByte* address);
    static KoUInt16 AddressPort(const KoByte* address);
    static void CopyId(KoByte* destination, const KoByte* source);

private:
    KoByte address[AddressSize];
    KoByte bytes[Capacity];
    KoInt64 length = AddressSize;  // covers address and packet bytes as one block
};

// The pool of packets, with a lock of its own. Each engine owns one (-1, 5000).
class KIVRA_API KoDPPacketsCache : public KoObjectCache {
public:
    KoDPPacketsCache(KoInt64 objectLimit, KoInt64 idleLimit);
    ~KoDPPacketsCache() override;
    KoDPPacketsCache(const KoDPPacketsCache&) = delete;
    KoDPPacketsCache& operator=(const KoDPPacketsCache&) = delete;

    // A reset packet; null only when an object limit is set and reached.
    KoDPPacket* NewPacket();
    // Resets the packet, takes it back and nulls the pointer; null asserts false.
    void Recycle(KoDPPacket*& packet);

protected:
    KoObject* NewObject() override;
    void DeleteObject(KoObject* o) override;

private:
    KoCriticalSection cacheLock;
};
