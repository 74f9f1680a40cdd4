#pragma once
// Library-internal: the roads of the node and table layers into the engine of an open file
// that the public primitives do not offer. Each takes the database lock once. On a channel
// that is no file they report that nothing can be kept, and callers take the public roads.

#include <vector>

#include "korva/core/ko_types.h"

class KoChannel;
class KoCriticalSection;
class KoData;

struct KoDbAccess {
    // The errors this thread's calls recorded, in every file, and of them the refused or
    // failed writes. A step is judged by how these move over it: other threads on the same
    // file move its error count (G_EN) at any time.
    static KoInt64 ThreadErrors();
    static KoInt64 ThreadWriteErrors();
    // The code of the newest error this thread's calls recorded (0 before any); the
    // channel's own G_LE for a channel that is no file.
    static KoInt64 LastError(KoChannel* channel);
    // The database lock of a file channel (what ConsoleLock takes), null for any other.
    static KoCriticalSection* LockOf(KoChannel* channel);
    // An entry node leading to record (with a new empty list head for its children when
    // asked) linked at the end of list head hd as the last write of one step: the node
    // layer makes a record whole first, so that no other thread meets the entry half
    // made and a refusal leaves it in no list. The entry, -1 when refused (the engine's
    // preconditions as for P_D), -2 for a channel that is no file.
    static KoInt64 AppendEntry(KoChannel* channel, KoInt64 hd, KoInt64 record, bool children);
    // The engine's change generation, -1 for a channel that is no file. While it holds,
    // no byte that anything was read from has changed, except by the writes the engine
    // lets a keeper follow: a node linked at the end of a list, and contents replaced in
    // a record that was not kept (below).
    static KoInt64 Generation(KoChannel* channel);
    // Makes replacing the contents of this record count as a change, so that what was
    // read from it can be kept by generation. False when it cannot be promised (no file,
    // or too many kept records): then nothing read from it may be kept.
    static bool Keep(KoChannel* channel, KoInt64 record);
    // G_C_L and G_C of one slot or run in one step, into out: the length, or -1 when the
    // engine refused (its error recorded; out left empty); -2 for a channel that is no file.
    static KoInt64 ReadContents(KoChannel* channel, KoInt64 node, KoInt64 selector, KoData* out);
    // The same for value slot of the record behind entry (its PD_LD_A), as the entry's
    // G_A and the record's contents together.
    static KoInt64 ReadEntryContents(KoChannel* channel, KoInt64 entry, KoInt64 slot, KoData* out);
    // The node layer's link test of x in list head hd (KoNode::IsLinked, ko_node.cpp), with
    // the same reads and the same errors recorded, in one step: 1 or 0; -1 when it cannot
    // tell within a few thousand steps or on a channel that is no file.
    static KoInt64 Joined(KoChannel* channel, KoInt64 x, KoInt64 hd);
    // The records of the table whose list head is hd, as KoTable::GetHandles lists them
    // without "TYPES": the first n in list order for n >= 0, the last -n from the last
    // backwards for n < 0, each end reached without walking the rest of a sound list.
    // 0, or -2 for a channel that is no file.
    static KoInt64 EndRecords(KoChannel* channel, KoInt64 hd, KoInt64 n, std::vector<KoInt64>& out);
    // The nodes of list head hd in list order into out, as ADDRESSARRAYCOPY_PD_FROM_HD lists
    // them, with what links them to hd compared in the same step, which no node's own check
    // compares: 1 when hd is a list head, each node's link back names the end of the node
    // before it (hd, for the first) and its link to its head names hd, and the walk ends at
    // the last node hd names, or, hd naming no first node, hd ends where its own frame does;
    // else 0. Nothing is recorded; -2 for a channel that is no file. Exported: the month
    // files' structure check (kivra) walks every list of a file by it.
    KORVA_API static KoInt64 ListLinked(KoChannel* channel, KoInt64 hd, std::vector<KoInt64>& out);
    // The number of nodes in front of node x in its list, as KoNode::GetSN walks them, but
    // counted only up to most; -1 when x is no list node (the engine's error recorded), -2
    // for a channel that is no file.
    static KoInt64 NodesBefore(KoChannel* channel, KoInt64 x, KoInt64 most);
};

// Holds the database lock of a file channel for a scope (nothing on any other channel), so
// that several calls are one step for every other thread on the file.
class KoDbHold {
public:
    explicit KoDbHold(KoChannel* channel);
    ~KoDbHold();
    KoDbHold(const KoDbHold&) = delete;
    KoDbHold& operator=(const KoDbHold&) = delete;

private:
    KoCriticalSection* lock;
};
