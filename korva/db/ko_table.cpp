#include "korva/db/ko_table.h"

#include <optional>

#include "korva/core/ko_collection.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_hold_internal.h"
#include "korva/core/ko_object_collection.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/db/ko_channel.h"
#include "korva/db/ko_database_info.h"
#include "korva/db/ko_db_access_internal.h"
#include "korva/db/ko_node.h"
#include "korva/db/ko_node_fld.h"
#include "korva/db/ko_node_hd.h"
#include "korva/db/ko_node_ld.h"
#include "korva/db/ko_node_pd.h"
#include "korva/db/ko_node_tld.h"
#include "korva/db/ko_s_node.h"
#include "korva/db/ko_s_node_internal.h"
#include "korva/korva.h"
#include "korva/services/ko_path.h"

namespace {

constexpr KoInt64 kDirectoryTree = 3;

// The nodes of one list in list order; the engine bounds the walk, so a damaged list
// cannot make a caller loop.
KoCollection* ListNodes(KoChannel* channel, KoInt64 listHead) {
    KoNodeHD head(channel, listHead);
    return head.GetAddrCollection(false);
}

void FreeNodes(KoChannel* channel, KoInt64 listHead, KoCollection** nodes) {
    KoNodeHD head(channel, listHead);
    head.Recycle(nodes);
}

// An entry that a Create cut off left without a name: one whose record was never linked
// to it (it reads as a content node whose contents address was never written), or whose
// record never got its format. The walks pass over it; a name that cannot be read for
// any other reason is damage, and throws.
bool Unnamed(KoChannel* channel, KoInt64 node) {
    using Info = KoDatabaseInfo;
    KoInt64 kind = channel->G_T(1, node);
    if (kind == static_cast<KoInt64>(Info::DATA_CD))
        return channel->G_A(node, static_cast<KoInt64>(Info::CD_DATA)) == 0;
    if (kind != static_cast<KoInt64>(Info::DATA_PD)) return false;
    KoInt64 record = KoNodePD::GetLD(channel, node);
    return KoNodeLD::GetSize(channel, record, LDSLOTS::DATAFORMAT) == 0;
}

// Runs read on a directory entry; false, with the exception given back, when it throws
// for an entry without a name.
template <class F>
bool Named(KoChannel* channel, KoInt64 node, F&& read) {
    try {
        read();
        return true;
    } catch (KoException* e) {
        if (!Unnamed(channel, node)) throw;
        KoExceptionFactory::Recycle(&e);
        return false;
    }
}

}  // namespace

KoTable::KoTable(KoChannel* channel, KoInt64 handle) { Init(channel, handle); }

KoTable::~KoTable() { Release(); }

void KoTable::Release() {
    delete entry;
    entry = nullptr;
    delete listHead;
    listHead = nullptr;
    name = nullptr;
    listAddress = 0;
}

void KoTable::Init(KoChannel* newChannel, KoInt64 newHandle) {
    if (newHandle == 0 || newChannel == nullptr)
        throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
    Release();
    channel = newChannel;
    handle = static_cast<KoUInt64>(newHandle);
    entry = new KoSNode(channel, newHandle);
    name = entry->GetName();
    KoInt64 hd = 0;
    {
        // Found or made in one step: a second list head made by another thread's view
        // would take the entry's children from the first.
        KoDbHold hold(channel);
        hd = KoNodePD::GetHD(channel, newHandle);
        if (hd == 0) hd = KoNodeHD::Create(channel, newHandle);
    }
    // A refused write leaves the entry without children; the view then lists nothing.
    listAddress = hd > 0 ? hd : 0;
    listHead = new KoNodeHD(channel, listAddress);
}

void KoTable::Refersh() { Init(channel, static_cast<KoInt64>(handle)); }

KoUInt64 KoTable::GetHandle() const { return handle; }

KoString* KoTable::GetName() { return name; }

void KoTable::Recycle(KoString** text) {
    if (text == nullptr || *text == nullptr || *text != name) {
        KorvaAssert(false);
        return;
    }
    *text = nullptr;
}

KoInt64 KoTable::Count() {
    if (listAddress == 0) return 0;
    return listHead->Count(false);
}

KoCollection* KoTable::GetHandles() {
    if (listAddress == 0) return new KoCollection();
    return listHead->GetAddrCollection(false);
}

void KoTable::Recycle(KoCollection** handles) {
    if (handles == nullptr) {
        KorvaAssert(false);
        return;
    }
    delete *handles;
    *handles = nullptr;
}

KoInt64 KoTable::GetFirst() { return listAddress == 0 ? 0 : listHead->GetFirst(); }

KoInt64 KoTable::GetLast() { return listAddress == 0 ? 0 : listHead->GetLast(); }

KoInt64 KoTable::GetPrev(KoUInt64) {
    return KoNode::GetPrev(channel, static_cast<KoInt64>(handle));
}

KoInt64 KoTable::GetNext(KoUInt64) {
    return KoNode::GetNext(channel, static_cast<KoInt64>(handle));
}

void KoTable::ClearAll() {
    if (listAddress != 0) listHead->ClearAll();
}

void KoTable::Clear() {
    if (listAddress != 0) listHead->Clear();
}

KoInt64 KoTable::CreateEntry(KoInt32 ldType, KoString* entryName) {
    if (listAddress == 0)
        throw KoExceptionFactory::CreateException(KoExceptionCode::OperationFailed);
    KoInt64 created = korva::db::CreateNamed(channel, ldType, listAddress, entryName);
    if (created <= 0) throw KoExceptionFactory::CreateException(KoExceptionCode::OperationFailed);
    Init(channel, static_cast<KoInt64>(handle));
    return created;
}

KoInt64 KoTable::CreateTLD(KoString* n) { return CreateEntry(LDTYPE::TLDTYPE, n); }
KoInt64 KoTable::CreateFLD(KoString* n) { return CreateEntry(LDTYPE::FLDTYPE, n); }
KoInt64 KoTable::CreateBLD(KoString* n) { return CreateEntry(LDTYPE::BLDTYPE, n); }
KoInt64 KoTable::CreateWLD(KoString* n) { return CreateEntry(LDTYPE::WLDTYPE, n); }

KoInt64 KoTable::Find(KoString* wanted) {
    korva::StringHold buffer{KoStringFactory::CreateString()};
    return GetNodeHandleByName(channel, static_cast<KoInt64>(handle), wanted, buffer.get());
}

KoInt64 KoTable::GetNodeHandleByName(KoChannel* channel, KoInt64 parent, KoString* wanted,
                                     KoString* buffer) {
    KoInt64 list = parent > 0 ? KoNodePD::GetHD(channel, parent) : channel->G_TA(kDirectoryTree);
    if (list <= 0) return 0;
    KoCollection* nodes = ListNodes(channel, list);
    KoInt64 found = 0;
    try {
        for (KoInt64 i = 0; i < nodes->Count() && found == 0; ++i) {
            KoInt64 node = static_cast<KoInt64>(nodes->GetElement(i));
            if (Named(channel, node, [&] { KoSNode::GetName(channel, node, buffer); }) &&
                buffer->Equals(wanted))
                found = node;
        }
    } catch (KoException*) {
        FreeNodes(channel, list, &nodes);
        throw;
    }
    FreeNodes(channel, list, &nodes);
    return found;
}

KoInt64 KoTable::Access(KoChannel* channel, KoString* path) {
    return Access(channel, path, false, 0);
}

KoInt64 KoTable::Access(KoChannel* channel, KoString* path, bool create, KoInt32 ldType) {
    return korva::Traced(
        "KoTable", "Access",
        [&]() -> KoInt64 {
            // A walk that makes entries is one step for other threads on the file: each
            // part is found or made once, and a list head is never made twice.
            std::optional<KoDbHold> hold;
            if (create) hold.emplace(channel);
            korva::StringHold buffer{KoStringFactory::CreateString()};
            KoInt64 current = 0;
            // Returns false when the walk ends without the part.
            auto step = [&](KoString* part) {
                KoInt64 found = GetNodeHandleByName(channel, current, part, buffer.get());
                if (found != 0) {
                    current = found;
                    return true;
                }
                if (!create) return false;
                KoInt64 list =
                    current > 0 ? KoNodePD::GetHD(channel, current) : channel->G_TA(kDirectoryTree);
                if (list == 0) list = KoNodeHD::Create(channel, current);
                if (list <= 0)
                    throw KoExceptionFactory::CreateException(KoExceptionCode::OperationFailed);
                KoInt64 made = korva::db::CreateNamed(channel, ldType, list, part);
                if (made <= 0)
                    throw KoExceptionFactory::CreateException(KoExceptionCode::OperationFailed);
                current = made;
                return true;
            };
            for (KoInt64 k = 0;; ++k) {
                korva::StringHold part{KoPath::GetDirectory(path, k)};
                if (part.get() == nullptr || part.get()->GetLength() == 0) break;
                if (!step(part.get())) return 0;
            }
            korva::StringHold last{KoPath::GetName(path)};
            if (!step(last.get())) return 0;
            return current;
        },
        korva::Arg("KoChannel*", reinterpret_cast<KoUInt64>(channel)),
        korva::Arg("KoString*", path), korva::Arg("KoBool", create), korva::Arg("KoInt32", ldType));
}

KoInt64 KoTable::Create(KoChannel* channel, KoString* path, KoInt32 ldType) {
    KoDbHold hold(channel);
    if (Access(channel, path) != 0)
        throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
    return Access(channel, path, true, ldType);
}

bool KoTable::Exists(KoChannel* channel, const KoWChar* tableName) {
    korva::StringHold path{KoStringFactory::CreateString(tableName)};
    return Access(channel, path.get()) > 0;
}

KoObjectCollection* KoTable::ViewsOf(KoChannel* channel, KoInt64 list) {
    auto* tables = new KoObjectCollection();
    if (list <= 0) return tables;
    KoCollection* nodes = ListNodes(channel, list);
    try {
        for (KoInt64 i = 0; i < nodes->Count(); ++i) {
            KoInt64 node = static_cast<KoInt64>(nodes->GetElement(i));
            KoTable* view = nullptr;
            if (Named(channel, node, [&] { view = new KoTable(channel, node); }))
                tables->Push(view);
        }
    } catch (KoException*) {
        FreeNodes(channel, list, &nodes);
        Recycle(&tables);
        throw;
    }
    FreeNodes(channel, list, &nodes);
    return tables;
}

KoObjectCollection* KoTable::GetTablesFromRoot(KoChannel* channel) {
    return ViewsOf(channel, channel->G_TA(kDirectoryTree));
}

KoObjectCollection* KoTable::GetTables(KoChannel* channel, KoInt64 entryHandle) {
    KoInt64 list = KoNodePD::GetHD(channel, entryHandle);
    // An entry without a list head has no links to read: while it checks parameters, the
    // engine refuses address 0 (BAD_STRUCT), as for any address that is no list head.
    if (list <= 0 && channel->CheckParam()) channel->G_A(0, KoDatabaseInfo::HD_FIRSTPD);
    return ViewsOf(channel, list);
}

void KoTable::Recycle(KoObjectCollection** tables) {
    if (tables == nullptr) {
        KorvaAssert(false);
        return;
    }
    if (*tables != nullptr) {
        for (KoInt64 i = 0; i < (*tables)->Count(); ++i)
            delete static_cast<KoTable*>((*tables)->GetElement(i));
        delete *tables;
    }
    *tables = nullptr;
}
