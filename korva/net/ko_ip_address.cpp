/*
 * Converts an IPv4 address and port between a 32-bit value, dotted text and a KoData record. The
 * text constructors and the other text setters all end in Set(KoString*), which parses into locals
 * and stores only once the outcome is known; the record constructor likewise checks every octet
 * and the port before storing. Setting an octet or the raw value leaves the port alone. What
 * ToString and ToData return goes back through Recycle.
 */
#include "korva/net/ko_ip_address.h"

#include "korva/core/ko_exception.h"
#include "korva/core/ko_hold_internal.h"
#include "korva/korva.h"

using korva::SplitHold;
using korva::StringHold;

const KoInt64 KoIPAddress::Type = 0x8310001;

namespace {

constexpr KoInt64 ShortRecord = 20;  // count 4 and the octets: port 80
constexpr KoInt64 LongRecord = 24;   // count 5, the octets and the port

// A number of at most `digits` decimal digits and no more than `max`; anything else is
// refused rather than read as some number, so that a typing slip ("1..2.3", an octet above
// 255, a port above 65535) never reaches another host or port.
bool ReadDecimal(KoString* piece, int digits, KoUInt32 max, KoUInt32* out) {
    KoInt64 n = piece->GetLength();
    // An empty piece must fail here, since the loop would pass it as 0. The digit cap also bounds
    // the sum: five digits reach at most 99999, so value cannot overflow.
    if (n < 1 || n > digits) return false;
    KoUInt32 value = 0;
    for (KoInt64 i = 0; i < n; i++) {
        KoWChar c = piece->CharAt(i);
        // Signs and blanks fail here too. Leading zeros pass and stay decimal, so "010" is 10.
        if (c < u'0' || c > u'9') return false;
        value = value * 10 + static_cast<KoUInt32>(c - u'0');
    }
    if (value > max) return false;
    *out = value;
    return true;
}

bool ReadOctet(KoString* piece, KoUInt8* out) {
    KoUInt32 v;
    if (!ReadDecimal(piece, 3, 255, &v)) return false;
    *out = static_cast<KoUInt8>(v);
    return true;
}

}  // namespace

KoIPAddress::KoIPAddress() = default;
KoIPAddress::KoIPAddress(KoIPAddress* other) {
    if (other) {
        value = other->value;
        port = other->port;
    }
}
KoIPAddress::KoIPAddress(KoUInt32 v) : value(v) {}
// Each octet is widened before its shift: promoted to int instead, 128 or more shifted by 24 would
// reach the sign bit. 192, 168, 1, 10 gives 0x0A01A8C0.
KoIPAddress::KoIPAddress(KoUInt8 a1, KoUInt8 a2, KoUInt8 a3, KoUInt8 a4)
    : value(static_cast<KoUInt32>(a1) | static_cast<KoUInt32>(a2) << 8 |
            static_cast<KoUInt32>(a3) << 16 | static_cast<KoUInt32>(a4) << 24) {}
KoIPAddress::KoIPAddress(const char* text) { Set(text); }
KoIPAddress::KoIPAddress(const KoWChar* text) { Set(text); }
KoIPAddress::KoIPAddress(KoString* text) { Set(text); }

KoIPAddress::KoIPAddress(KoData* record) {
    if (!record) return;
    KoInt64 size = record->GetSize();
    // The size picks the form and must be settled before elements 1 to 5 are read.
    if (size != ShortRecord && size != LongRecord) return;
    // An octet past 255 or a port past 65535 is no address, as in text: never its low bits,
    // which would name another host or port.
    for (int n = 1; n <= 4; n++)
        if (KoUInt32 v = static_cast<KoUInt32>(record->GetValueInt32(n)); v > 0xFF) return;
    // As unsigned, a negative number fails the same comparison: -1 becomes 0xFFFFFFFF.
    if (size == LongRecord && static_cast<KoUInt32>(record->GetValueInt32(5)) > 0xFFFF) return;
    for (int n = 1; n <= 4; n++) SetOctet(n, static_cast<KoUInt8>(record->GetValueInt32(n)));
    // The short form is written for port 80 only, so it reads back as port 80.
    port = size == LongRecord ? static_cast<KoUInt16>(record->GetValueInt32(5)) : 80;
}

// n must be 1 to 4, or the shift leaves the 32 bits. SetOctet(2, 5) on 0x0A01A8C0 clears bits 8 to
// 15 and gives 0x0A0105C0.
void KoIPAddress::SetOctet(int n, KoUInt8 v) {
    int shift = (n - 1) * 8;
    value = (value & ~(0xFFu << shift)) | (static_cast<KoUInt32>(v) << shift);
}

KoUInt8 KoIPAddress::GetAddr1() const { return static_cast<KoUInt8>(value); }
KoUInt8 KoIPAddress::GetAddr2() const { return static_cast<KoUInt8>(value >> 8); }
KoUInt8 KoIPAddress::GetAddr3() const { return static_cast<KoUInt8>(value >> 16); }
KoUInt8 KoIPAddress::GetAddr4() const { return static_cast<KoUInt8>(value >> 24); }
void KoIPAddress::SetAddr1(KoUInt8 v) { SetOctet(1, v); }
void KoIPAddress::SetAddr2(KoUInt8 v) { SetOctet(2, v); }
void KoIPAddress::SetAddr3(KoUInt8 v) { SetOctet(3, v); }
void KoIPAddress::SetAddr4(KoUInt8 v) { SetOctet(4, v); }

KoUInt32 KoIPAddress::GetValue() const { return value; }
KoUInt32 KoIPAddress::ToUInt32() const { return value; }
void KoIPAddress::SetValue(KoUInt32 v) { value = v; }
void KoIPAddress::Set(KoUInt32 v) { value = v; }
KoUInt16 KoIPAddress::GetThePort() const { return port; }
void KoIPAddress::SetThePort(KoUInt16 p) { port = p; }

void KoIPAddress::Set(const char* text) {
    StringHold t(KoStringFactory::CreateString(text));
    Set(t.get());
}

void KoIPAddress::Set(const KoWChar* text) {
    StringHold t(KoStringFactory::CreateString(text));
    Set(t.get());
}

void KoIPAddress::Set(KoString* text) {
    KoString empty;
    // Null is parsed as empty text, so it fails like other malformed input.
    if (!text) text = &empty;
    bool withPort = text->Contains(u':');
    SplitHold colon(withPort ? text->Split(u':') : nullptr);
    SplitHold dots((withPort ? colon->GetElement(0) : text)->Split(u'.'));
    KoUInt8 octets[4] = {};
    bool ok = dots->Count() == 4;
    // The count check comes first, so no missing element is fetched, and the first bad octet ends
    // the loop.
    for (KoInt64 i = 0; ok && i < 4; i++) ok = ReadOctet(dots->GetElement(i), &octets[i]);
    // Starts as the current port, which is therefore kept when the text names none.
    KoUInt32 newPort = port;
    if (ok && withPort) ok = ReadDecimal(colon->GetElement(1), 5, 0xFFFF, &newPort);
    if (!ok) {
        value = 0;
        port = 0;
        throw KoExceptionFactory::CreateException(KoExceptionCode::InvalidArgument);
    }
    value = KoIPAddress(octets[0], octets[1], octets[2], octets[3]).value;
    port = static_cast<KoUInt16>(newPort);
}

KoString* KoIPAddress::ToString() const {
    return korva::PooledString([&](KoString* s) {
        s->Append(static_cast<KoInt32>(GetAddr1()));
        s->Append(u".");
        s->Append(static_cast<KoInt32>(GetAddr2()));
        s->Append(u".");
        s->Append(static_cast<KoInt32>(GetAddr3()));
        s->Append(u".");
        s->Append(static_cast<KoInt32>(GetAddr4()));
        // Ports 0 and 80 give the same text, which a new object reads as port 0; ToData keeps the
        // two apart.
        if (port != 0 && port != 80) {
            s->Append(u":");
            s->Append(static_cast<KoInt32>(port));
        }
    });
}

KoData* KoIPAddress::ToData() const {
    korva::DataHold d(KoDataFactory::CreateData());
    bool shortForm = port == 80;
    d->NewSize(shortForm ? ShortRecord : LongRecord);
    d->SetValueInt32(0, shortForm ? 4 : 5);
    d->SetValueInt32(1, GetAddr1());
    d->SetValueInt32(2, GetAddr2());
    d->SetValueInt32(3, GetAddr3());
    d->SetValueInt32(4, GetAddr4());
    if (!shortForm) d->SetValueInt32(5, port);
    return d.release();
}

void KoIPAddress::Recycle(KoString** text) {
    if (!text || !*text) return KorvaAssert(false);
    // An object that is not disposable is not given back; only the caller's pointer is cleared.
    if ((*text)->IsDisposable()) return KoStringFactory::Recycle(text);
    *text = nullptr;
}

void KoIPAddress::Recycle(KoData** data) {
    if (!data || !*data) return KorvaAssert(false);
    if ((*data)->IsDisposable()) return KoDataFactory::Recycle(data);
    *data = nullptr;
}

KoInt64 KoIPAddress::GetType() const { return Type; }
