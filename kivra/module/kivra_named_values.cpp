#include <cstring>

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

// Names are ANSI text of at most 16 bytes; a name that fills the buffer has no terminator.
void TextOf(const KoSerialDeviceBuffer& buffer, KoString* out) {
    KoInt64 n = 0;
    while (n < 16 && buffer.bytes[n] != 0) n++;
    out->Set(buffer.text, n);
}

void Sized(KoCollection* priorities, KoInt64 count) { priorities->NewLength(count, 0); }

}  // namespace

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

void KivraNamedValues::Read(KoSerialDevice* link, KoStringCollection* ap, KoStringCollection* cp) {
    KoSerialDeviceBuffer status{};
    link->FunExec(fn::Status, nullptr, 0, &status);
    auto readAll = [&](KivraValueKind kind, KoStringCollection* into) {
        KoInt32 count = ReadCount(link, kind);
        for (KoInt32 i = 0; i < count; i++) {
            kivra::StringHold text(KoStringFactory::CreateString());
            ReadName(link, kind, i, text);
            into->Push(text.release());
        }
    };
    if (status.ints[0] & fn::ListsCP) readAll(KivraValueKind::CP, cp);
    if (status.ints[0] & fn::ListsAP) readAll(KivraValueKind::AP, ap);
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
    for (KoInt64 i = 0; i < names->Count(); i++) {
        KoString* listed = names->GetElement(i);
        if (listed && listed->Equals(name, true))
            return {i, static_cast<KoInt32>(static_cast<KoInt64>(priorities->GetElement(i)))};
    }
    return {-1, 0};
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
    for (KoInt32 i = 0; i < count; i++) {
        ReadName(link, kind, i, &listed);
        if (listed.Equals(name, true)) return i;
    }
    return -1;
}
