/*
 * Routes database operations by the kind of the channel. Open pairs a KoDatabase with a channel
 * that owns it, and Close ends both. In between, a MODE_FILE channel calls the database, while a
 * MODE_PROCESS channel passes an operation number and five arguments, padded with zeros, to
 * CallFun, which returns 0. Operations that have no number answer 0 or false, or do nothing,
 * unless the channel is a file one.
 */
#include "korva/db/ko_channel.h"

#include "korva/core/ko_exception.h"
#include "korva/core/ko_hold_internal.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/db/ko_channel_internal.h"
#include "korva/db/ko_database.h"
#include "korva/db/ko_db_engine_internal.h"
#include "korva/db/ko_db_sys_info.h"
#include "korva/korva.h"
#include "korva/services/ko_file_internal.h"

const KoInt64 KoChannel::Type = 0x81ffffe;
// The kind is compared as a whole value, not tested as bit flags, so a combination of the two
// modes would count as neither.
const KoInt64 KoChannel::MODE_FILE = 0x100;
const KoInt64 KoChannel::MODE_PROCESS = 0x200;

KoChannel::KoChannel(KoInt64 k, KoDatabase* db) : database(db), kind(k) {}
// Leaves the database open: closing it is the work of Close, which is why channels must not be
// deleted directly.
KoChannel::~KoChannel() = default;

KoInt64 KoChannel::GetType() const { return Type; }
bool KoChannel::IsFile() const { return kind == MODE_FILE; }

bool KoChannel::Create(KoString* path, KoInt32 version, KoInt32 addressMode, bool journal) {
    return KoDatabase::Create(path, version, addressMode, journal);
}

KoChannel* KoChannel::Open(KoInt64 kind, KoString* path) {
    // The holder keeps the path copy for the length of the open and lets go of it on return or
    // when the open throws.
    korva::StringHold copy{KoStringFactory::CreateString(path)};
    KoDatabase* db = KoDatabase::Open(copy.get());
    // The kind is stored unchecked, and the database is open for any kind, which is what lets
    // Close treat all channels alike.
    return new KoChannel(kind, db);
}

KoChannel* KoChannel::Open(const KoWChar* path) {
    korva::StringHold text{KoStringFactory::CreateString(path)};
    return Open(MODE_FILE, text.get());
}

// A friend of the class, so that code outside it can reach the private Open and choose the kind.
KoChannel* KoChannelOpen(KoInt64 kind, KoString* path) { return KoChannel::Open(kind, path); }

void KoChannel::Rename(KoString* path, KoString* target) {
    korva::Traced(
        "KoChannel", "Rename",
        [&] {
            // Both paths are converted before anything is moved, so a failing conversion leaves
            // the files alone.
            std::string from = korva::SystemPath(path), to = korva::SystemPath(target);
            // Any result but 0 is an error number and goes into the exception.
            if (int e = KoDbEngine::Rename(from, to))
                korva::ThrowIO(KoIOExceptionCode::OperationFailed, e);
        },
        korva::Arg("KoString*", path), korva::Arg("KoString*", target));
}

void KoChannel::Close(KoChannel** channel) {
    if (!channel || !*channel) return KorvaAssert(false);
    KoChannel* c = *channel;
    *channel = nullptr;
    // The database pointer is saved before the delete, since the member is gone afterwards. The
    // caller's pointer is already null by then, so it does not dangle if closing the database
    // throws.
    KoDatabase* db = c->database;
    delete c;
    KoDatabase::Close(&db);
}

KoInt64 KoChannel::CallFun(KoInt64, KoInt64, KoInt64, KoInt64, KoInt64, KoInt64) { return 0; }

// Forwarding: file channels reach the database; function-call channels pass the
// operation's number to CallFun; any other kind gives 0.
#define KO_FORWARD(number, call, ...)                              \
    if (kind == MODE_FILE) return database->call;                  \
    if (kind == MODE_PROCESS) return CallFun(number, __VA_ARGS__); \
    return 0

KoInt64 KoChannel::COLLECT() {
    // Written out rather than through KO_FORWARD, because the database's true must become 0 and
    // its false -1.
    if (kind == MODE_FILE) return database->Collect() ? 0 : -1;
    if (kind == MODE_PROCESS) return CallFun(2, 0, 0, 0, 0, 0);
    return 0;
}

KoInt64 KoChannel::SYNC() {
    if (kind == MODE_FILE) return database->Sync() ? 0 : -1;
    if (kind == MODE_PROCESS) return CallFun(3, 0, 0, 0, 0, 0);
    return 0;
}

// KO_FORWARD returns on every path, so it has to be the whole body of a function; this line
// supplies its last semicolon.
KoInt64 KoChannel::G_TA(KoInt64 n) { KO_FORWARD(4, G_TA(n), n, 0, 0, 0, 0); }

KoInt64 KoChannel::D_DATA(KoInt64 x, KoInt64 command) {
    // Success is 1 here, the reverse of COLLECT and SYNC, where it is 0.
    if (kind == MODE_FILE) return database->D_DATA(x, command) ? 1 : 0;
    if (kind == MODE_PROCESS) return CallFun(7, x, command, 0, 0, 0);
    return 0;
}

KoInt64 KoChannel::G_CN(KoInt64 a, KoInt64 c, KoInt64 arg) {
    KO_FORWARD(9, G_CN(a, c, arg), a, c, arg, 0, 0);
}
KoInt64 KoChannel::P_HD(KoUInt64 pd) {
    // CallFun takes signed numbers, so the entry is cast for it; the database gets the unsigned
    // value.
    KO_FORWARD(12, P_HD(pd), static_cast<KoInt64>(pd), 0, 0, 0, 0);
}
// Has its own number, 1112, and reaches P_HDF, not the one-argument P_HD.
KoInt64 KoChannel::P_HD() { KO_FORWARD(1112, P_HDF(), 0, 0, 0, 0, 0); }
KoInt64 KoChannel::MV(KoInt64 x, KoInt64 k) { KO_FORWARD(14, MV(x, k), x, k, 0, 0, 0); }
KoInt64 KoChannel::MT(KoInt64 x, KoInt64 h) { KO_FORWARD(16, MT(x, h), x, h, 0, 0, 0); }
KoInt64 KoChannel::P_A(KoInt64 x, KoInt64 s, KoInt64 v) {
    KO_FORWARD(24, P_A(x, s, v), x, s, v, 0, 0);
}
KoInt64 KoChannel::G_A(KoInt64 x, KoInt64 s) { KO_FORWARD(31, G_A(x, s), x, s, 0, 0, 0); }
KoInt64 KoChannel::G_EN() { KO_FORWARD(33, G_EN(), 0, 0, 0, 0, 0); }
KoInt64 KoChannel::G_LE() { KO_FORWARD(34, G_LE(), 0, 0, 0, 0, 0); }
KoInt64 KoChannel::G_T(KoInt64 m, KoInt64 a) { KO_FORWARD(40, G_T(m, a), m, a, 0, 0, 0); }
KoInt64 KoChannel::CK(KoInt64 m, KoInt64 a) { KO_FORWARD(41, CK(m, a), m, a, 0, 0, 0); }
KoInt64 KoChannel::P_D(KoInt64 h, KoInt64 k) { KO_FORWARD(42, P_D(h, k), h, k, 0, 0, 0); }
KoUInt64 KoChannel::G_C_L(KoInt64 x, KoUInt64 s) {
    if (kind == MODE_FILE) return database->G_C_L(x, s);
    if (kind == MODE_PROCESS)
        return static_cast<KoUInt64>(CallFun(50, x, static_cast<KoInt64>(s), 0, 0, 0));
    return 0;
}
KoInt64 KoChannel::E_C(KoInt64 x, KoInt64 s) { KO_FORWARD(56, E_C(x, s), x, s, 0, 0, 0); }

#undef KO_FORWARD

KoDbSysInfo* KoChannel::GetSysInfo() {
    if (kind == MODE_FILE) return database->GetSysInfo();
    // Other kinds give a record as its constructor left it, since CallFun ignores the address
    // passed to it. The caller frees it with Recycle.
    auto* info = new KoDbSysInfo();
    if (kind == MODE_PROCESS) CallFun(46, reinterpret_cast<KoInt64>(info), 8, 0, 0, 0);
    return info;
}

void KoChannel::Recycle(KoDbSysInfo** info) { KoDatabase::Recycle(info); }

KoInt64 KoChannel::GetAddrLength() {
    if (kind != MODE_FILE) return 0;
    KoDbSysInfo* info = GetSysInfo();
    // The width is read before the record is recycled. Mode 3 gives 8 and any other mode 4.
    KoInt64 width = info->AddrMode == 3 ? 8 : 4;
    Recycle(&info);
    return width;
}

void KoChannel::CheckParam(bool on) {
    // On other kinds the switch is dropped silently, and the getter below keeps answering false.
    if (IsFile()) database->CheckParam(on);
}
bool KoChannel::CheckParam() { return IsFile() && database->CheckParam(); }
KoInt64 KoChannel::G_C(KoInt64 x, KoInt64 s, void* buffer) {
    // Off a file channel the result is 0 and the buffer stays unwritten, so its contents mean
    // nothing then.
    return IsFile() ? database->G_C(x, s, buffer) : 0;
}
KoInt64 KoChannel::P_C(KoInt64 x, KoUInt64 s, const void* source, KoUInt64 n) {
    return IsFile() ? database->P_C(x, s, source, n) : 0;
}
KoInt64 KoChannel::G_WS() { return IsFile() ? database->G_WS() : 0; }
KoInt64 KoChannel::A_G(KoInt64 h, KoInt64 c, void* buffer, KoInt64 size, KoCollection* collection) {
    // The buffer and the collection are likewise left untouched on other kinds.
    return IsFile() ? database->A_G(h, c, buffer, size, collection) : 0;
}
KoInt64 KoChannel::G_AL(KoInt64 c, KoInt64 a, KoCollection* collection) {
    return IsFile() ? database->G_AL(c, a, collection) : 0;
}
// The && stops at the kind test, so false can mean either another kind or a refusal by the
// database.
bool KoChannel::RB_ON() { return IsFile() && database->RB_ON(); }
bool KoChannel::RB_OFF() { return IsFile() && database->RB_OFF(); }
KoInt64 KoChannel::AD_TS() { return IsFile() ? database->AD_TS() : 0; }
bool KoChannel::AB_CB(KoInt64 position) { return IsFile() && database->AB_CB(position); }
KoInt64 KoChannel::G_WPS() { return IsFile() ? database->G_WPS() : 0; }
