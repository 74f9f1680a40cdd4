#include <cstring>
#include <string>

#include "kivra/module/kivra_hold_internal.h"
#include "kivra/module/kivra_named_values_internal.h"
#include "korva/core/ko_collection.h"
#include "korva/core/ko_object_collection.h"
#include "korva/core/ko_string_factory.h"
#include "korva/services/ko_critical_section.h"
#include "korva/services/serial/ko_serial_device.h"

namespace fn = kivra::function;

namespace {

bool IsAP(KivraValueKind kind) { return kind == KivraValueKind::AP; }

// The continuation bytes a UTF-8 sequence may take after its lead: their count and the
// range of the first (the rest are 80..BF); a lead that starts no sequence gives 0.
int SequenceOf(KoByte lead, KoByte* low, KoByte* high) {
    *low = 0x80;
    *high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) return 1;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (lead == 0xE0) *low = 0xA0;
        if (lead == 0xED) *high = 0x9F;  // no surrogates
        return 2;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (lead == 0xF0) *low = 0x90;
        if (lead == 0xF4) *high = 0x8F;
        return 3;
    }
    return 0;
}

// Names are ANSI text of at most 16 bytes; a name that fills the buffer has no terminator.
void TextOf(const KoSerialDeviceBuffer& buffer, KoString* out) {
    KoInt64 n = 0;
    while (n < 16 && buffer.bytes[n] != 0) n++;
    KivraNamedValues::NameOf(buffer.text, n, out);
}

void Sized(KoCollection* priorities, KoInt64 count) { priorities->NewLength(count, 0); }

constexpr char16_t EscapedByte = 0xDC00;
constexpr char16_t Replacement = 0xFFFD;

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Walks a name's units, a surrogate pair as one step: each step gets the unit, and whether
// it is a byte that was no UTF-8 (a lone U+DC80..U+DCFF, as NameOf makes them).
template <class F>
void EachUnit(KoString* name, F&& step) {
    const KoWChar* p = name->GetPointer();
    KoInt64 n = name->GetLength();
    for (KoInt64 i = 0; i < n; i++) {
        if (IsHigh(p[i]) && i + 1 < n && IsLow(p[i + 1])) {
            step(p[i], false);
            step(p[++i], false);
            continue;
        }
        step(p[i], p[i] >= EscapedByte + 0x80 && p[i] <= EscapedByte + 0xFF);
    }
}

bool HoldsBytes(KoString* name) {
    bool any = false;
    EachUnit(name, [&](char16_t, bool byte) { any = any || byte; });
    return any;
}

// The name with each byte that was no UTF-8 as U+FFFD: how every way out wrote it before.
void ReplacedOf(KoString* name, KoString* out) {
    std::u16string units;
    EachUnit(name, [&](char16_t u, bool byte) { units += byte ? Replacement : u; });
    out->Set(units.data(), 2 * static_cast<KoInt64>(units.size()));
}

bool HoldsReplacement(KoString* name) {
    const KoWChar* p = name->GetPointer();
    for (KoInt64 i = 0; i < name->GetLength(); i++)
        if (p[i] == Replacement) return true;
    return false;
}

}  // namespace

// Valid UTF-8 is decoded; every byte of a sequence that is not becomes U+DC00 plus the
// byte, a unit valid UTF-8 never gives, so different bytes stay different names.
void KivraNamedValues::NameOf(const char* bytes, KoInt64 n, KoString* out) {
    std::u16string units;
    const auto* b = reinterpret_cast<const KoByte*>(bytes);
    for (KoInt64 i = 0; i < n;) {
        KoByte lead = b[i];
        if (lead < 0x80) {
            units += static_cast<char16_t>(lead);
            i++;
            continue;
        }
        KoByte low, high;
        int more = SequenceOf(lead, &low, &high);
        bool whole = more > 0 && i + more < n;
        for (int k = 1; whole && k <= more; k++) {
            KoByte c = b[i + k];
            whole = c >= (k == 1 ? low : 0x80) && c <= (k == 1 ? high : 0xBF);
        }
        if (!whole) {
            units += static_cast<char16_t>(0xDC00 + lead);
            i++;
            continue;
        }
        char32_t cp = lead & (more == 1 ? 0x1F : more == 2 ? 0x0F : 0x07);
        for (int k = 1; k <= more; k++) cp = (cp << 6) | (b[i + k] & 0x3F);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            units += static_cast<char16_t>(0xD800 + (cp >> 10));
            units += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            units += static_cast<char16_t>(cp);
        }
        i += 1 + more;
    }
    out->Set(units.data(), 2 * static_cast<KoInt64>(units.size()));
}

std::string KivraNamedValues::BytesOf(KoString* name) {
    std::string out;
    auto put = [&](char32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
            return;
        }
        static constexpr KoByte Lead[] = {0, 0xC0, 0xE0, 0xF0};
        int more = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
        out += static_cast<char>(Lead[more] | (c >> (6 * more)));
        for (int k = more - 1; k >= 0; k--)
            out += static_cast<char>(0x80 | ((c >> (6 * k)) & 0x3F));
    };
    const KoWChar* p = name->GetPointer();
    KoInt64 n = name->GetLength();
    for (KoInt64 i = 0; i < n; i++) {
        char16_t u = p[i];
        if (IsHigh(u) && i + 1 < n && IsLow(p[i + 1]))
            put(0x10000 + ((u - 0xD800u) << 10) + (p[++i] - 0xDC00u));
        else if (u >= EscapedByte + 0x80 && u <= EscapedByte + 0xFF)
            out += static_cast<char>(u - EscapedByte);
        else
            put(IsHigh(u) || IsLow(u) ? Replacement : u);  // any other lone unit, as written out
    }
    return out;
}

// A valid name leaves as it is. In one that is not, a backslash is escaped too, so that no
// two byte strings share a form; a valid name that reads like another name's form keeps it
// (an exact name is looked up first), and the other is then reached by its bytes.
void KivraNamedValues::FormOf(KoString* name, KoString* out) {
    if (!HoldsBytes(name)) {
        out->Set(name);
        return;
    }
    static constexpr char16_t Hex[] = u"0123456789ABCDEF";
    std::u16string units;
    EachUnit(name, [&](char16_t u, bool byte) {
        if (!byte && u != u'\\') {
            units += u;
            return;
        }
        unsigned value = byte ? u - EscapedByte : u;
        units += u"\\x";
        units += Hex[value >> 4];
        units += Hex[value & 0xF];
    });
    out->Set(units.data(), 2 * static_cast<KoInt64>(units.size()));
}

KivraNamedValues::Match::Match(KoString* wanted)
    : wanted(wanted), replaced(wanted && HoldsReplacement(wanted)) {}

bool KivraNamedValues::Match::Offer(KoInt64 index, KoString* listed) {
    if (!wanted || !listed) return false;
    if (listed->Equals(wanted, true)) {
        exact = index;
        return true;
    }
    if (!HoldsBytes(listed)) return false;
    KoString other;
    if (byForm < 0) {
        FormOf(listed, &other);
        if (other.Equals(wanted, true)) byForm = index;
    }
    if (replaced) {
        ReplacedOf(listed, &other);
        if (other.Equals(wanted, true) && replacedCount++ == 0) byReplaced = index;
    }
    return false;
}

KoInt64 KivraNamedValues::Match::Result() const {
    if (exact >= 0) return exact;
    if (byForm >= 0) return byForm;
    return replacedCount == 1 ? byReplaced : -1;
}

KivraNamedValues::KivraNamedValues(KoCriticalSection& moduleLock)
    : lock(moduleLock),
      apNames(KoStringFactory::CreateStringCollection()),
      cpNames(KoStringFactory::CreateStringCollection()),
      apPriorities(new KoCollection()),
      cpPriorities(new KoCollection()) {}

KivraNamedValues::~KivraNamedValues() {
    KoStringFactory::Recycle(&apNames);
    KoStringFactory::Recycle(&cpNames);
    delete apPriorities;
    delete cpPriorities;
}

KoInt32 KivraNamedValues::ReadCount(KoSerialDevice* link, KivraValueKind kind) {
    KoSerialDeviceBuffer buffer{};
    link->FunExec(IsAP(kind) ? fn::APCount : fn::CPCount, nullptr, 0, &buffer);
    return buffer.ints[0];
}

void KivraNamedValues::ReadName(KoSerialDevice* link, KivraValueKind kind, KoInt32 index,
                                KoString* out) {
    KoSerialDeviceBuffer buffer{};
    link->FunExec(IsAP(kind) ? fn::APName : fn::CPName, index, &buffer);
    TextOf(buffer, out);
}

bool KivraNamedValues::Read(KoSerialDevice* link, KoStringCollection* ap, KoStringCollection* cp,
                            const std::atomic<bool>& stop) {
    KoSerialDeviceBuffer status{};
    link->FunExec(fn::Status, nullptr, 0, &status);
    auto readAll = [&](KivraValueKind kind, KoStringCollection* into) {
        KoInt32 count = ReadCount(link, kind);
        for (KoInt32 i = 0; i < count && !stop; i++) {
            kivra::StringHold text(KoStringFactory::CreateString());
            ReadName(link, kind, i, text);
            into->Push(text.release());
        }
    };
    if (status.ints[0] & fn::ListsCP) readAll(KivraValueKind::CP, cp);
    if (status.ints[0] & fn::ListsAP && !stop) readAll(KivraValueKind::AP, ap);
    return !stop;
}

void KivraNamedValues::Install(KoStringCollection* ap, KoStringCollection* cp) {
    KoLockGuard guard(lock);
    KoStringFactory::Recycle(&apNames);
    KoStringFactory::Recycle(&cpNames);
    apNames = ap;
    cpNames = cp;
    Sized(apPriorities, apNames->Count());
    Sized(cpPriorities, cpNames->Count());
}

KivraValueSlot KivraNamedValues::Find(KivraValueKind kind, KoString* name) {
    KoLockGuard guard(lock);
    KoStringCollection* names = IsAP(kind) ? apNames : cpNames;
    KoCollection* priorities = IsAP(kind) ? apPriorities : cpPriorities;
    Match match(name);
    for (KoInt64 i = 0; i < names->Count(); i++)
        if (match.Offer(i, names->GetElement(i))) break;
    KoInt64 i = match.Result();
    if (i < 0) return {-1, 0};
    return {i, static_cast<KoInt32>(static_cast<KoInt64>(priorities->GetElement(i)))};
}

void KivraNamedValues::SetPriority(KivraValueKind kind, KoInt64 index, KoInt32 priority) {
    KoLockGuard guard(lock);
    KoCollection* priorities = IsAP(kind) ? apPriorities : cpPriorities;
    priorities->SetElement(index, static_cast<KoUInt64>(static_cast<KoInt64>(priority)));
}

KoInt64 KivraNamedValues::Count(KivraValueKind kind) {
    KoLockGuard guard(lock);
    return (IsAP(kind) ? apNames : cpNames)->Count();
}

KoInt64 KivraNamedValues::Search(KoSerialDevice* link, KivraValueKind kind, KoString* name) {
    KoInt32 count = ReadCount(link, kind);
    KoString listed;
    Match match(name);
    for (KoInt32 i = 0; i < count; i++) {
        ReadName(link, kind, i, &listed);
        if (match.Offer(i, &listed)) break;
    }
    return match.Result();
}
