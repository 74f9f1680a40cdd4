#pragma once
// The handle through which everything outside the engine uses a database. A file channel
// forwards each operation to the KoDatabase of a local file (same arguments and result,
// see korva/db/ko_database.h); a function-call channel (MODE_PROCESS) names a remote way of
// calling a database that does not exist here, so its forwarded operations return 0.
// A channel adds no lock of its own and belongs to the thread that closes it.

#include "korva/core/ko_object.h"

class KoCollection;
class KoDatabase;
class KoDbSysInfo;
class KoString;

class KORVA_API KoChannel : public KoObject {
public:
    static const KoInt64 Type;          // 0x81ffffe
    static const KoInt64 MODE_FILE;     // 0x100
    static const KoInt64 MODE_PROCESS;  // 0x200

    // KoDatabase::Create with the same arguments; only version 5 makes a file.
    static bool Create(KoString* path, KoInt32 version, KoInt32 addressMode, bool journal);
    // Opens a file channel; the open's KoDatabaseException (its code the engine's: BAD_STRUCT
    // for a damaged file, ERR_FILE_ACCESS when another process holds it, a forked child's
    // parent included, with a message saying the file is in use) or KoIOException passes on.
    static KoChannel* Open(const KoWChar* path);
    // Closes the database, deletes the channel and nulls the pointer; null asserts false.
    static void Close(KoChannel** channel);
    // Moves a closed database file to target, never over an existing file, with what the
    // engine keeps beside it: a commit log that an open would still apply follows the file,
    // a spent one is removed. Throws KoIOException OperationFailed (5888) as KoFile::Rename.
    static void Rename(KoString* path, KoString* target);

    // Sync and Collect of the database: 0 when done, -1 when a block could not be written
    // or flushed (the database records ERROR_LOW_DESKFREE for lack of room, else
    // ERROR_FILE_WRITE).
    KoInt64 COLLECT();
    KoInt64 SYNC();
    KoInt64 G_TA(KoInt64 tree);
    KoInt64 D_DATA(KoInt64 node, KoInt64 command);  // 1 or 0
    KoInt64 G_CN(KoInt64 address, KoInt64 command, KoInt64 argument);
    KoInt64 P_HD(KoUInt64 entry);
    KoInt64 P_HD();  // a free list head (the database's P_HDF)
    KoInt64 MV(KoInt64 node, KoInt64 places);
    KoInt64 MT(KoInt64 node, KoInt64 head);
    KoInt64 P_A(KoInt64 node, KoInt64 selector, KoInt64 value);
    KoInt64 G_A(KoInt64 node, KoInt64 selector);
    KoInt64 G_EN();
    KoInt64 G_LE();
    KoInt64 G_T(KoInt64 mode, KoInt64 address);
    KoInt64 CK(KoInt64 mode, KoInt64 address);
    KoInt64 P_D(KoInt64 head, KoInt64 kind);
    KoUInt64 G_C_L(KoInt64 node, KoUInt64 selector);
    KoInt64 E_C(KoInt64 node, KoInt64 selector);
    // A new record; a function-call channel gives an empty one. Freed with Recycle.
    KoDbSysInfo* GetSysInfo();
    static void Recycle(KoDbSysInfo** info);
    KoInt64 GetAddrLength();  // 4 for address modes 1 and 2, 8 for mode 3

    // File channels only; 0 or false on any other kind.
    void CheckParam(bool on);
    bool CheckParam();
    KoInt64 G_C(KoInt64 node, KoInt64 selector, void* buffer);
    KoInt64 P_C(KoInt64 node, KoUInt64 selector, const void* source, KoUInt64 length);
    KoInt64 G_WS();
    KoInt64 A_G(KoInt64 head, KoInt64 command, void* buffer, KoInt64 size,
                KoCollection* collection);
    KoInt64 G_AL(KoInt64 command, KoInt64 address, KoCollection* collection);
    bool RB_ON();
    bool RB_OFF();
    KoInt64 AD_TS();
    bool AB_CB(KoInt64 position);
    KoInt64 G_WPS();

    // The function-call transport: does nothing and returns 0.
    KoInt64 CallFun(KoInt64 function, KoInt64 a, KoInt64 b, KoInt64 c, KoInt64 d, KoInt64 e);

    KoInt64 GetType() const override;

private:
    friend KoChannel* KoChannelOpen(KoInt64 kind, KoString* path);
    friend struct KoDbAccess;
    // Opens the file whatever the kind and wraps it in a channel of that kind.
    static KoChannel* Open(KoInt64 kind, KoString* path);
    KoChannel(KoInt64 kind, KoDatabase* database);
    ~KoChannel() override;
    KoChannel(const KoChannel&) = delete;
    KoChannel& operator=(const KoChannel&) = delete;
    bool IsFile() const;

    KoDatabase* database;
    KoInt64 kind;
};
