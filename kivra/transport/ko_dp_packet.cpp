/*
 * Stores a datagram beside its peer address, converts the fields of both, and pools the packets.
 * Wire fields go through byte-wise Get and Put, so the result does not depend on the machine's
 * byte order or alignment. The pool resets a packet on its way back and guards its store with its
 * own lock.
 */
#include "kivra/transport/ko_dp_packet.h"

#include <cstring>

#include "korva/core/ko_exception.h"
#include "korva/korva.h"
#include "korva/net/ko_ip_address.h"

// Goes from the highest byte down: the bytes 00 05 at width 2 give 0x0500.
KoUInt64 KoDPWire::Get(const KoByte* bytes, KoInt64 at, int width) {
    KoUInt64 v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | bytes[at + i];
    return v;
}

void KoDPWire::Put(KoByte* bytes, KoInt64 at, KoUInt64 value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<KoByte>(value >> (8 * i));
}

KoDPPacket::KoDPPacket() { Reset(); }

KoByte* KoDPPacket::GetHeader() { return bytes; }
// The stored length includes the 128 address bytes: a 62-byte packet is kept as 190.
KoInt64 KoDPPacket::GetSize() const { return length - AddressSize; }

void KoDPPacket::SetSize(KoInt64 n) {
    if (n < 0 || n > Capacity)
        throw korva::Frame(KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange),
                           "KoDPPacket", "SetSize", korva::Arg("KoInt64", n));
    length = AddressSize + n;
}

KoByte* KoDPPacket::GetAddress() { return address; }

void KoDPPacket::SetAddress(const KoByte* a) {
    // Copies 128 bytes, so the source must be that long; a null leaves the address as it was.
    if (a) std::memcpy(address, a, AddressSize);
}

void KoDPPacket::CopyAddress(KoDPPacket* other) {
    if (other) SetAddress(other->address);
}

void KoDPPacket::Reset() {
    std::memset(address, 0, sizeof address);
    std::memset(bytes, 0, sizeof bytes);
    address[0] = 2;
    length = AddressSize;
}

void KoDPPacket::MakeAddress(KoByte* a, KoIPAddress* ip, KoUInt16 port) {
    MakeAddress(a, ip ? ip->GetValue() : 0, port);
}

void KoDPPacket::MakeAddress(KoByte* a, KoUInt32 ip, KoUInt16 port) {
    if (!a) return;
    std::memset(a, 0, AddressSize);
    a[0] = 2;
    // Port 0x1234 is stored as 12 34, high byte first, unlike the little-endian wire fields.
    a[2] = static_cast<KoByte>(port >> 8);  // network byte order
    a[3] = static_cast<KoByte>(port);
    KoDPWire::Put(a, 4, ip, 4);  // the value keeps the first octet in its lowest byte
}

KoUInt32 KoDPPacket::AddressValue(const KoByte* a) {
    return static_cast<KoUInt32>(KoDPWire::Get(a, 4, 4));
}

KoUInt16 KoDPPacket::AddressPort(const KoByte* a) {
    return static_cast<KoUInt16>((a[2] << 8) | a[3]);
}

void KoDPPacket::CopyId(KoByte* destination, const KoByte* source) {
    // memmove allows the two ids to overlap.
    if (destination && source) std::memmove(destination, source, KoDPWire::IdSize);
}

KoDPPacketsCache::KoDPPacketsCache(KoInt64 objectLimit, KoInt64 idleLimit)
    : KoObjectCache(objectLimit, idleLimit) {
    // A full pool answers at once: its callers drop or retry rather than block a thread.
    SetTimeout(0);
}

// Collected here because DeleteObject is virtual: once this destructor is done, the base class no
// longer reaches the override.
KoDPPacketsCache::~KoDPPacketsCache() { Collect(false); }

KoDPPacket* KoDPPacketsCache::NewPacket() {
    KoLockGuard guard(cacheLock);
    return static_cast<KoDPPacket*>(Out());
}

void KoDPPacketsCache::Recycle(KoDPPacket*& packet) {
    if (!packet) {
        KorvaAssert(false);
        return;
    }
    // Done before locking, so clearing the packet does not hold up other users of the pool.
    packet->Reset();
    KoLockGuard guard(cacheLock);
    KoObject* o = packet;
    In(&o);
    packet = nullptr;
}

KoObject* KoDPPacketsCache::NewObject() { return new KoDPPacket(); }

void KoDPPacketsCache::DeleteObject(KoObject* o) { delete static_cast<KoDPPacket*>(o); }
