#pragma once
// The engine behind one open database file: a single-file navigational store of framed
// nodes in doubly linked lists (no query language, no space reuse). Files are made by
// Create and opened through KoChannel; one engine serves every channel of one file in a
// process, and the file is held exclusively against other processes while it is open (a
// forked child is one of them: its open is refused while its parent holds the file, and
// the file opens once the parent has closed it).
//
// Every argument and result is a signed 64-bit integer unless said otherwise; addresses
// are file offsets, 0 for none. A mode is 1 when the address is a node's first mark and 2
// when it is a data node's end mark (or the closing mark a list head's HD_END names).
//
// Primitives report by result (-1, 0 or false) and record the failure's code, read back
// with G_LE (last code) and G_EN (count), which every thread on the file moves; nothing
// clears them while the file is open. Only opening throws, and G_A while parameter checks
// are on (KoDatabaseException BAD_STRUCT). Every primitive holds the database's recursive
// lock for its whole run. In a forked child, every operation of a database its parent
// opened throws KoDatabaseException ERR_FILE_ACCESS at once: the file is the parent's.

#include "korva/core/ko_object.h"

class KoCollection;
class KoCriticalSection;
class KoDbEngine;
class KoDbSysInfo;
class KoString;

class KORVA_API KoDatabase : public KoObject {
public:
    static const KoInt64 Type;  // 0x81ffffd

    // Makes a new file: version 5 only, address mode 1, 2 (4-byte addresses) or 3 (8-byte),
    // with or without the rollback journal. The file is laid out in a temporary file,
    // flushed to the disk and renamed into place without replacing anything. False for
    // another version or mode, an existing file, or a failed write; a file that cannot be
    // made throws the file layer's KoIOException. Create(path) is Create(path, 5, 3, true).
    static bool Create(KoString* path);
    static bool Create(KoString* path, KoInt32 version, KoInt32 addressMode, bool journal);
    // Gives one user's hold back; the last one writes every change, flushes the file to the
    // disk, closes it and frees the engine; changes that did not reach the disk throw
    // KoDatabaseException ERROR_LOW_DESKFREE (for lack of room) or ERROR_FILE_WRITE. A
    // forked child's close of a file its parent had open writes nothing, takes no lock and
    // frees nothing: it closes its copies of the descriptors. The pointer is nulled; null
    // asserts false.
    static void Close(KoDatabase** database);

    // Sync writes every changed block and flushes the file to the disk as one step: after
    // a crash the file opens in the state of the last successful Sync. Collect does the
    // same and also releases the blocks. False when a block could not be written or
    // flushed, with ERROR_LOW_DESKFREE recorded when that was for lack of room (ENOSPC,
    // EFBIG, EDQUOT) and ERROR_FILE_WRITE otherwise.
    bool Sync();
    bool Collect();
    // A new record with version, address mode, file mode, write protection and journal
    // state; freed with Recycle (null asserts false).
    KoDbSysInfo* GetSysInfo();
    static void Recycle(KoDbSysInfo** info);
    // Hold the lock over several primitives.
    void ConsoleLock();
    void ConsoleUnlock();
    // Parameter checks (on at open): each primitive first recognises the node it is given.
    void CheckParam(bool on);
    bool CheckParam();
    KoInt64 G_AS();  // the address width A (4 or 8)
    KoInt64 G_WS();  // 1 while write-protected (old versions, or the highest address reached)
    KoInt64 G_EN();  // errors recorded since the open
    KoInt64 G_LE();  // the last error recorded

    // Lists and nodes.
    KoInt64 G_TA(KoInt64 tree);               // list head of tree 1..5; 0 when missing
    KoInt64 P_D(KoInt64 head, KoInt64 kind);  // appends a new node of a DATA_ kind
    KoInt64 P_HD(KoUInt64 entry);             // a sub-list head for an entry node
    KoInt64 P_HDF();                          // a free list head; 0 when refused
    KoInt64 G_A(KoInt64 node, KoInt64 selector);
    KoInt64 G_HD_A(KoInt64 mode, KoInt64 address, KoInt64 selector);
    KoInt64 P_A(KoInt64 node, KoInt64 selector, KoInt64 value);  // 1 written, 0 refused

    // Contents of record (selector = slot from 1), entry (PD_DATA) and content (CD_DATA)
    // nodes. G_C copies into buffer, which must hold G_C_L bytes, and returns the address
    // of the last byte read; P_C gives 1 when the new contents were linked in.
    KoInt64 G_C(KoInt64 node, KoInt64 selector, void* buffer);
    KoUInt64 G_C_L(KoInt64 node, KoUInt64 selector);
    KoInt64 P_C(KoInt64 node, KoUInt64 selector, const void* source, KoUInt64 length);
    KoInt64 E_C(KoInt64 node, KoInt64 selector);
    KoInt64 ERASE(KoInt64 address, KoInt64 length);

    bool D_DATA(KoInt64 node, KoInt64 command);
    KoInt64 MV(KoInt64 node, KoInt64 places);
    KoInt64 MT(KoInt64 node, KoInt64 head);
    KoInt64 G_CN(KoInt64 address, KoInt64 command, KoInt64 argument);
    KoInt64 G_AL(KoInt64 command, KoInt64 address, KoCollection* collection);
    KoInt64 A_G(KoInt64 head, KoInt64 command, void* buffer, KoInt64 size,
                KoCollection* collection);

    // Recognition (a kind code) and the structure check (0 or an error code).
    KoInt64 G_T(KoInt64 mode, KoInt64 address);
    KoInt64 CK(KoInt64 mode, KoInt64 address);

    // The rollback journal.
    bool RB_ON();
    bool RB_OFF();
    KoInt64 AD_TS();
    bool AB_CB(KoInt64 position);
    KoInt64 G_WPS();

    KoInt64 GetType() const override;

private:
    friend class KoChannel;
    friend struct KoDatabaseRegistry;
    friend struct KoDbAccess;
    // Opens (or shares) the engine of an existing file. Throws KoDatabaseException with
    // the recorded code (BAD_STRUCT for a damaged header, ERR_FILE_ACCESS when another
    // process holds the file, a forked child's parent included, which a child asks the
    // file lock at once, without waiting) or the file layer's KoIOException.
    static KoDatabase* Open(KoString* path);

    explicit KoDatabase(KoDbEngine* engine);
    ~KoDatabase() override;
    KoDatabase(const KoDatabase&) = delete;
    KoDatabase& operator=(const KoDatabase&) = delete;

    KoDbEngine* engine;
    KoCriticalSection* lock;
    KoInt64 process;  // the one that opened the file: a forked child is another
    KoInt64 users = 1;
};
