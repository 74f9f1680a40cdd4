// Node layout, fields, links and contents of the engine.

#include <algorithm>
#include <set>
#include <vector>

#include "korva/db/ko_database_info.h"
#include "korva/db/ko_db_engine_internal.h"

using Info = KoDatabaseInfo;

namespace {

// Low byte first: 300 in two bytes is 2C 01. The shift is done unsigned, so a negative value is
// well defined; width must not exceed 8.
void PutLe(KoByte* out, KoInt64 at, KoInt64 v, KoInt64 width) {
    for (KoInt64 i = 0; i < width; ++i)
        out[at + i] = static_cast<KoByte>(static_cast<KoUInt64>(v) >> (8 * i));
}

KoInt64 RoundUp16(KoInt64 v) { return (v + 15) / 16 * 16; }

}  // namespace

// ---- layout

KoInt64 KoDbEngine::NewHead(KoInt64 prev) {
    // Nodes start one byte before a 16-byte boundary, behind the last used byte, so that the
    // fields after the mark are aligned. Length 30 gives 31; length 64 gives 79.
    KoInt64 x = (length + 17) / 16 * 16 - 1;
    KoInt64 end = x + 4 * A + 1;
    // Running into the highest address turns write protection on for good, not just for this call:
    // later layouts are refused by the same test.
    if (writeProtect || end >= highest) {
        writeProtect = true;
        refused = true;
        Record(Info::WRITE_ERROR_WRITEPROTECT);
        return 0;
    }
    length = end;
    if (!PutLength()) return 0;
    KoByte image[4 * 8 + 2] = {};
    image[0] = MarkHd;
    PutLe(image, 1, prev, A);
    // An empty list's end field names the head's own end mark, and its first link is 0. LinkLast
    // later moves the end field behind the last node.
    PutLe(image, 1 + 2 * A, end, A);
    PutLe(image, 1 + 3 * A, x, A);
    image[4 * A + 1] = MarkHd;
    return WriteBytes(x, image, 4 * A + 2) ? x : 0;
}

KoInt64 KoDbEngine::AppendNode(KoInt64 head, KoInt64 kind, const void* data, KoInt64 n) {
    KoInt64 e = 0;
    KoInt64 x = PlaceNode(head, kind, data, n, &e);
    // Rollback records link plain: recording a write never records itself.
    if (x < 0 || !LinkLast(head, x, e, kind != Info::DATA_RD)) return -1;
    if (kind == Info::DATA_LD) {
        // A record owns four lists: its content slots, then the address nodes of its entries in
        // trees 1, 2 and 3. The back link of all four heads names the record.
        for (KoInt64 i = 0; i < 4; ++i) {
            KoInt64 h = NewHead(x);
            if (!h || !PutAddr(x + 1 + 3 * A + i * A, h, false)) return -1;
        }
    }
    return x;
}

KoInt64 KoDbEngine::AppendEntry(KoInt64 head, KoInt64 record, bool children) {
    KoInt64 e = 0;
    KoInt64 x = PlaceNode(head, Info::DATA_PD, nullptr, 0, &e);
    if (x < 0) return -1;
    // The node and its list head lie behind everything kept: plain writes, no change.
    KoInt64 sub = children ? NewHead(x) : 0;
    // A failure from here on leaves the node's bytes behind but links them nowhere, so no list
    // walk reaches them.
    if (children && !sub) return -1;
    if (!PutAddr(x + 1 + 3 * A, record, false)) return -1;
    if (sub && !PutAddr(x + 1 + 4 * A, sub, false)) return -1;
    if (!LinkLast(head, x, e, true)) return -1;
    // From here on the entry is one of the nodes that exist: its kind is kept as theirs
    // is (the node was made after its record, behind the last keep).
    Watch();
    return x;
}

KoInt64 KoDbEngine::PlaceNode(KoInt64 head, KoInt64 kind, const void* data, KoInt64 n,
                              KoInt64* end) {
    KoInt64 x = (length + 17) / 16 * 16 - 1;
    KoInt64 e = 0, run = 0;
    // e is the node's end mark. Fixed kinds hold back link, own address, end address, their own
    // fields, a second copy of the own address and the next link: a record with four fields comes
    // to 9A + 1.
    switch (kind) {
        case Info::DATA_LD:
            e = x + 9 * A + 1;
            break;
        case Info::DATA_AD:
            e = x + 6 * A + 1;
            break;
        case Info::DATA_RD:
            e = x + 8 * A + 1;
            break;
        case Info::DATA_PD:
            run = x + 1 + 5 * A;
            break;
        case Info::DATA_CD:
            run = x + 1 + 3 * A;
            break;
        default:
            Record(Info::BAD_PARAMETER);
            return -1;
    }
    if (run) {
        // The copy of X after the run starts on a 16-byte boundary, one unwritten byte
        // at least behind the run's closing length.
        if (n < 0 || n > highest - run) {
            writeProtect = true;
            refused = true;
            Record(Info::WRITE_ERROR_WRITEPROTECT);
            return -1;
        }
        // A run is data address, length, data, and the length again. With A = 8, x = 31 and 5
        // bytes of content, run is 56, the data starts at 72, the closing length ends at 84, the
        // copy of x goes to 96 and e is 112.
        e = RoundUp16(run + 3 * A + n - 1 + 2) + 2 * A;
        KoByte bytes[2 * 8] = {};
        PutLe(bytes, 0, run + 2 * A, A);
        PutLe(bytes, A, n, A);
        // The run is written behind the database length, before that is raised. If the room test
        // below fails, the length still ends at the last whole node.
        if (!WriteBytes(run, bytes, 2 * A)) return -1;
        if (n > 0 && !WriteBytes(run + 2 * A, data, n)) return -1;
        if (!WriteBytes(run + 2 * A + n, bytes + A, A)) return -1;
    }
    if (writeProtect || e + 2 * A >= highest) {
        writeProtect = true;
        refused = true;
        Record(Info::WRITE_ERROR_WRITEPROTECT);
        return -1;
    }
    KoInt64 first = FirstOf(head);
    // The end field of a filled head points 2A past its last node's end mark, so this is that end
    // mark. The new node's back link takes it, or the head when the list is empty.
    KoInt64 prevEnd = first ? Addr(head + 1 + 2 * A) - 2 * A : 0;
    length = e + 2 * A;
    if (!PutLength()) return -1;
    // The frame in front of the body (the run is already in place) and behind it.
    KoInt64 front = run ? run - x : e - 2 * A - x;
    KoByte image[7 * 8 + 1] = {};  // the longest front: a record's, 7A + 1
    image[0] = MarkData;
    PutLe(image, 1, prevEnd ? prevEnd : head, A);
    PutLe(image, 1 + A, x, A);
    PutLe(image, 1 + 2 * A, e, A);
    // Behind the body come the copy of x, a next link of 0, the end mark, the head's address and a
    // closing head mark. For e = 112 and A = 8 they lie at 96, 104, 112, 120 and 128, and 128 is
    // the new database length.
    KoByte back[4 * 8 + 1] = {};
    PutLe(back, 0, x, A);
    back[2 * A] = MarkData;
    PutLe(back, 3 * A, head, A);
    back[4 * A] = MarkHd;
    if (!WriteBytes(x, image, front)) return -1;
    if (!WriteBytes(e - 2 * A, back, 4 * A + 1)) return -1;
    *end = e;
    return x;
}

// Nothing may have touched head since x was placed: x's back link names the last node
// that head had then.
bool KoDbEngine::LinkLast(KoInt64 head, KoInt64 x, KoInt64 e, bool logged) {
    KoInt64 prevEnd = LastEndOf(head);
    // Linking at the end of a list is followed by the kept slot list of that head, if any.
    ++quiet;
    // The forward link goes in first, into the last node's next field or the head's first field,
    // and the head's end field follows only if that write was accepted.
    bool linked = PutAddr(prevEnd ? prevEnd - A : head + 1 + A, x, logged) &&
                  PutAddr(head + 1 + 2 * A, e + 2 * A, logged);
    --quiet;
    if (!linked) return false;
    auto kept = slotLists.find(head);
    // A list kept under an older generation is out of date and is not extended; SlotNodes drops
    // it. After an extension Watch raises the floor, so that a later write to the new node counts
    // as a change.
    if (kept != slotLists.end() && slotListsGeneration == generation) {
        kept->second.push_back(x);
        Watch();
    }
    return true;
}

// The root list's head lies at 31, the first place laid out in a new file of length 30. Its n-th
// address node leads to tree n; numbers below 1 mean tree 1.
KoInt64 KoDbEngine::ListHeadOfTree(KoInt64 tree) {
    KoInt64 ad = NodeAt(31, tree < 1 ? 1 : tree);
    return ad > 0 ? Addr(ad + 1 + 3 * A) : 0;
}

// The first link has to be tested: in an empty list the end field names the head's own end mark,
// and 2A before that is no node.
KoInt64 KoDbEngine::LastEndOf(KoInt64 head) {
    return FirstOf(head) ? Addr(head + 1 + 2 * A) - 2 * A : 0;
}

// ---- fields

KoInt64 KoDbEngine::ReadHd(KoInt64 mode, KoInt64 address, KoInt64 selector) {
    // Mode 1 takes the start of the head, mode 2 its end mark. The head's address stands A before
    // the end field's target whether the list is empty or not, because a last node repeats the
    // head's address there.
    KoInt64 x = address;
    if (mode == 2)
        x = Addr(address - A);
    else if (mode != 1)
        return 0;
    KoInt64 end = Addr(x + 1 + 2 * A);
    switch (selector) {
        case Info::HD_THIS:
            return Addr(end - A);
        case Info::HD_END:
            return end;
        case Info::HD_PREV:
            return Addr(x + 1);
        case Info::HD_FIRSTDATA:
            return Addr(x + 1 + A);
        case Info::HD_LASTDATA:
            return Addr(x + 1 + A) ? end - 2 * A : 0;
        case Info::HD_LASTDATA_THIS:
            return Addr(x + 1 + A) ? Addr(end - 4 * A) : 0;
        default:
            Record(Info::ArgumentOutOfRange);
            return 0;
    }
}

KoInt64 KoDbEngine::ReadData(KoInt64 mode, KoInt64 address, KoInt64 selector) {
    // Mode 1 starts from the node's first mark, mode 2 from its end mark, where the copy 2A in
    // front leads back to the start.
    KoInt64 x = 0, e = 0;
    if (mode == 1) {
        x = address;
        e = Addr(x + 1 + 2 * A);
    } else if (mode == 2) {
        e = address;
        x = Addr(e - 2 * A);
    } else {
        Record(Info::BAD_PARAMETER);
        return -1;
    }
    // Bits 8 to 15 of the selector name the node kind, bits 0 to 7 the field. Fields common to all
    // data nodes are answered first; what falls through is matched as a whole selector.
    KoInt64 kind = (selector >> 8) & 0xFF, field = selector & 0xFF;
    KoInt64 prev = Addr(x + 1);
    switch (field) {
        case 0x01:
            // A sound node gives the same address in all three ways: its own address field, x
            // itself, or the copy before the end mark. The kind picks which one is read.
            if (kind == 1) return Addr(x + 1 + A);
            if (kind == 3) return x;
            return Addr(e - 2 * A);
        case 0x02:
            return Addr(x + 1 + 2 * A);
        case 0x03:
            return prev;
        case 0x04:
            return Addr(e - A);
        case 0x05:
            return Addr(e + A);
        case 0x06:
            // A back link that does not lead to a data mark belongs to the first node, which has
            // none before it.
            return Byte(prev) == MarkData ? Addr(prev - 2 * A) : 0;
        case 0x07:
            if (kind == 0) return Byte(prev) == MarkData ? prev : 0;
            break;
        default:
            break;
    }
    switch (selector) {
        case Info::LD_LDS:
            return Addr(e - 6 * A);
        case Info::LD_TREE_A:
            return Addr(e - 5 * A);
        case Info::LD_TREE_R:
            return Addr(e - 4 * A);
        case Info::LD_TREE_S:
            return Addr(e - 3 * A);
        case Info::PD_LD_A:
            return Addr(x + 1 + 3 * A);
        case Info::PD_HD_A:
            return Addr(x + 1 + 4 * A);
        case Info::PD_DATA:
            return Addr(x + 1 + 5 * A);
        case Info::AD_FREE:
            return Addr(x + 1 + 3 * A);
        case Info::CD_DATA:
            return Addr(x + 1 + 3 * A);
        case Info::RD_P:
            return Addr(x + 1 + 3 * A);
        case Info::RD_O:
            return Addr(x + 1 + 4 * A);
        case Info::RD_N:
            return Addr(x + 1 + 5 * A);
        default:
            Record(Info::BAD_PARAMETER);
            return -1;
    }
}

KoInt64 KoDbEngine::ReadField(KoInt64 x, KoInt64 selector) {
    KoInt64 group = selector & ~KoInt64{0xFFFF};
    if (group == 0x7010000) return ReadHd(1, x, selector);
    if (group == 0x7020000) return ReadData(1, x, selector);
    Record(Info::BAD_STRUCT);
    return -1;
}

KoInt64 KoDbEngine::SetField(KoInt64 x, KoInt64 selector, KoInt64 value) {
    KoInt64 at = 0;
    // Dropping the kind bits lets one comparison cover the same field of all data kinds. Heads
    // share the offsets: A before the end lies a head's own address but a data node's next link.
    KoInt64 data = selector & ~KoInt64{0xFF00};  // the generic data selector
    if (selector == Info::HD_THIS || data == Info::DATA_NEXT)
        at = Addr(x + 1 + 2 * A) - A;
    else if (selector == Info::HD_END || data == Info::DATA_END)
        at = x + 1 + 2 * A;
    else if (selector == Info::HD_PREV || data == Info::DATA_PREV)
        at = x + 1;
    else if (selector == Info::HD_FIRSTDATA || data == Info::DATA_THIS)
        at = x + 1 + A;
    else if (selector == Info::LD_LDS)
        at = Addr(x + 1 + 2 * A) - 6 * A;
    else if (selector == Info::PD_LD_A || selector == Info::AD_FREE || selector == Info::RD_P)
        at = x + 1 + 3 * A;
    else if (selector == Info::PD_HD_A || selector == Info::RD_O)
        at = x + 1 + 4 * A;
    else if (selector == Info::RD_N)
        at = x + 1 + 5 * A;
    else
        return 0;
    // The place may come from a damaged end field, so it is checked against the file before it is
    // written. The write is logged and can be rolled back.
    if (!Valid(at)) {
        Record(Info::BAD_STRUCT);
        return 0;
    }
    return PutAddr(at, value, true) ? 1 : 0;
}

// ---- lists

bool KoDbEngine::ListNodes(KoInt64 head, std::vector<KoInt64>& out) {
    // Nodes start at least 16 bytes apart, so a sound list cannot hold more than length / 16 of
    // them; a longer walk must be going in a circle. Nodes met before the damage stay in out.
    KoInt64 limit = WalkLimit();
    for (KoInt64 x = FirstOf(head); x; x = NextOf(x)) {
        if (!Valid(x) || Byte(x) != MarkData || --limit < 0) {
            Record(Info::BAD_STRUCT);
            return false;
        }
        out.push_back(x);
    }
    return true;
}

bool KoDbEngine::ListEnd(KoInt64 head, KoInt64 n, std::vector<KoInt64>& out) {
    // out must come in empty, since its size is the count and the fallback clears it. For a list
    // T, a, b, c, n = 2 gives a, b and n = -2 gives c, b.
    if (n >= 0) {
        KoInt64 limit = WalkLimit();
        bool first = true;
        for (KoInt64 x = FirstOf(head); x && static_cast<KoInt64>(out.size()) < n; x = NextOf(x)) {
            if (!Valid(x) || Byte(x) != MarkData || --limit < 0) {
                Record(Info::BAD_STRUCT);
                return false;
            }
            if (!first) out.push_back(x);
            first = false;
        }
        return true;
    }
    // Backwards by the links that ListNodes checks from the other side: each node must
    // name the one walked before it as its next, and belong to this head. Anything else
    // is damage, which the forward walk reports as it always has.
    KoInt64 wanted = n == INT64_MIN ? INT64_MAX : -n;
    KoInt64 limit = WalkLimit();
    KoInt64 first = FirstOf(head);
    KoInt64 x = first ? Addr(LastEndOf(head) - 2 * A) : 0, after = 0;
    bool sound = true;
    while (x && static_cast<KoInt64>(out.size()) < wanted) {
        if (!Valid(x) || Byte(x) != MarkData || --limit < 0 || NextOf(x) != after ||
            Addr(EndOf(x) + A) != head) {
            sound = false;
            break;
        }
        // The first node ends the walk without being listed. x stays nonzero here, which tells
        // this ending from a back link that reached a head too early.
        if (x == first) break;
        out.push_back(x);
        after = x;
        KoInt64 prevEnd = Addr(x + 1);
        x = Byte(prevEnd) == MarkData ? Addr(prevEnd - 2 * A) : 0;
    }
    // A walk that left the list before its first node met no first node at all.
    if (sound && (x != 0 || static_cast<KoInt64>(out.size()) == wanted)) return true;
    // What the backward walk collected is dropped and the list is read forward. The copy stops at
    // i = 1 to leave the first node out again.
    out.clear();
    std::vector<KoInt64> all;
    bool ok = ListNodes(head, all);
    for (size_t i = all.size(); i > 1 && static_cast<KoInt64>(out.size()) < wanted; --i)
        out.push_back(all[i - 1]);
    return ok;
}

// Counts from 1. Both a place past the end and damage give 0, but only damage is recorded.
KoInt64 KoDbEngine::NodeAt(KoInt64 head, KoInt64 n) {
    KoInt64 limit = WalkLimit();
    for (KoInt64 x = FirstOf(head), i = 1; x; x = NextOf(x), ++i) {
        if (!Valid(x) || Byte(x) != MarkData || --limit < 0) {
            Record(Info::BAD_STRUCT);
            return 0;
        }
        if (i == n) return x;
    }
    return 0;
}

bool KoDbEngine::WalkBelow(KoInt64 head, std::vector<KoInt64>& out) {
    std::vector<KoInt64> queue{head};
    // Goes breadth first, and a head enters the queue once, so entries whose child links form a
    // circle still end. Damage in one list makes the result false but does not stop the others
    // from being walked.
    std::set<KoInt64> queued{head};
    bool ok = true;
    for (std::size_t i = 0; i < queue.size(); ++i) {
        std::vector<KoInt64> nodes;
        ok = ListNodes(queue[i], nodes) && ok;
        for (KoInt64 x : nodes) {
            out.push_back(x);
            KoInt64 sub = Addr(x + 1 + 4 * A);
            if (sub && Valid(sub) && Byte(sub) == MarkHd && queued.insert(sub).second)
                queue.push_back(sub);
        }
    }
    return ok;
}

KoInt64 KoDbEngine::TreeOf(KoInt64 x) {
    // Climbs from a node to its list head and from there to the node owning that head, until the
    // owner is an address node, known by its 6A + 1 size. If that is the second in its list, the
    // result is 2. Version 1 files are matched by fixed head addresses instead.
    KoInt64 limit = WalkLimit();
    for (KoInt64 node = x; --limit >= 0;) {
        KoInt64 head = Addr(EndOf(node) + A);
        if (version == 1) {
            if (head == 25) return 1;
            if (head == 43) return 2;
            if (head == 61) return 3;
        }
        if (!Valid(head) || Byte(head) != MarkHd) return 0;
        KoInt64 owner = Addr(head + 1);
        if (!Valid(owner) || Byte(owner) != MarkData) return 0;
        if (EndOf(owner) - owner == 6 * A + 1) {
            // The owner is an address node: its place in its list is the tree number.
            KoInt64 n = 1, p = Addr(owner + 1);
            while (Byte(p) == MarkData && --limit >= 0) {
                ++n;
                p = Addr(Addr(p - 2 * A) + 1);
            }
            return n;
        }
        node = owner;
    }
    Record(Info::BAD_STRUCT);
    return 0;
}

// Cuts off the whole list at once; the nodes' bytes stay. Heads come in two lengths, 4A + 1 and 5A
// + 1, told apart by where the closing mark stands.
void KoDbEngine::ResetHead(KoInt64 x) {
    PutAddr(x + 1 + A, 0, true);
    if (Byte(x + 4 * A + 1) == MarkHd)
        PutAddr(x + 1 + 2 * A, x + 4 * A + 1, true);
    else if (Byte(x + 5 * A + 1) == MarkHd)
        PutAddr(x + 1 + 2 * A, x + 5 * A + 1, true);
    else
        Record(Info::ArgumentOutOfRange);
}

// Makes p and n neighbours in both directions. p is the end mark of a data node, or a head when n
// is to be first; n is the start of a data node, or 0 when p is to be last. Then the head's end
// field moves to p as well, or the head is reset to empty.
void KoDbEngine::Join(KoInt64 p, KoInt64 n) {
    bool nIsData = n != 0 && Byte(n) == MarkData;
    KoByte at = Byte(p);
    if (at == MarkData) {
        if (nIsData) {
            PutAddr(p - A, n, true);
            PutAddr(n + 1, p, true);
        } else {
            PutAddr(p - A, 0, true);
            KoInt64 head = Addr(p + A);
            if (Valid(head) && Byte(head) == MarkHd)
                PutAddr(head + 1 + 2 * A, p + 2 * A, true);
            else
                Record(Info::BAD_STRUCT);
        }
    } else if (at == MarkHd) {
        if (nIsData) {
            PutAddr(p + 1 + A, n, true);
            PutAddr(n + 1, p, true);
        } else {
            ResetHead(p);
        }
    } else {
        Record(Info::BAD_STRUCT);
    }
}

void KoDbEngine::DeletePd(KoInt64 x) {
    KoInt64 tree = TreeOf(x);
    if (tree >= 1 && tree <= 3) {
        KoInt64 record = Addr(x + 1 + 3 * A);
        if (IsRecordFrame(record)) {
            // The record's address lists stand 5A, 4A and 3A before its end mark for trees 1, 2
            // and 3. The address node naming this entry goes first, so that the record does not
            // keep pointing to an unlinked entry.
            KoInt64 list = Addr(EndOf(record) - (6 - tree) * A);
            std::vector<KoInt64> ads;
            if (Valid(list) && Byte(list) == MarkHd) ListNodes(list, ads);
            for (KoInt64 ad : ads) {
                if (Addr(ad + 1 + 3 * A) == x) {
                    Unlink(ad);
                    break;
                }
            }
        }
    }
    Unlink(x);
}

void KoDbEngine::DeleteLd(KoInt64 x) {
    if (!IsRecordFrame(x)) {
        Record(Info::BAD_STRUCT);
        return;
    }
    for (KoInt64 k = 5; k >= 3; --k) {
        KoInt64 list = Addr(EndOf(x) - k * A);
        // The list is copied before anything is deleted, because DeletePd unlinks address nodes
        // from it.
        std::vector<KoInt64> ads;
        if (Valid(list) && Byte(list) == MarkHd) ListNodes(list, ads);
        for (KoInt64 ad : ads) {
            KoInt64 entry = Addr(ad + 1 + 3 * A);
            if (Valid(entry) && Byte(entry) == MarkData) DeletePd(entry);
        }
    }
    Unlink(x);
}

bool KoDbEngine::Delete(KoInt64 x, KoInt64 command) {
    switch (command) {
        case Info::DELETE_DATA:
            Unlink(x);
            return true;
        case Info::DELETE_PD:
            DeletePd(x);
            return true;
        case Info::DELETE_LD:
            DeleteLd(x);
            return true;
        case Info::DELETE_HD: {
            // x is the child list's head. Its owning entry loses the link to it; the head and the
            // nodes in it are not touched.
            KoInt64 entry = Addr(x + 1);
            if (!Valid(entry) || Byte(entry) != MarkData) {
                Record(Info::BAD_STRUCT);
                return false;
            }
            PutAddr(entry + 1 + 4 * A, 0, true);
            return true;
        }
        case Info::DELETE_HD_ALL:
        case Info::HD_RESET:
            ResetHead(x);
            return true;
        case Info::DELETE_PD_ALL: {
            // Both addresses are read before the deletions. The entries below are collected in
            // full first too, as deleting while walking would change the links being followed.
            KoInt64 record = Addr(x + 1 + 3 * A);
            KoInt64 sub = Addr(x + 1 + 4 * A);
            DeletePd(x);
            DeleteLd(record);
            std::vector<KoInt64> below;
            if (sub && Valid(sub) && Byte(sub) == MarkHd) WalkBelow(sub, below);
            for (KoInt64 entry : below) {
                KoInt64 r = Addr(entry + 1 + 3 * A);
                DeletePd(entry);
                DeleteLd(r);
            }
            return true;
        }
        default:
            return false;
    }
}

// Shifts x by k places within its list, towards the end for k > 0, and stops at either end. In a,
// b, c, d, moving a by 2 gives b, c, a, d, and moving d by -2 gives a, d, b, c.
void KoDbEngine::Move(KoInt64 x, KoInt64 k) {
    KoInt64 limit = WalkLimit();
    KoInt64 ex = EndOf(x);
    if (k > 0) {
        KoInt64 target = x;
        for (KoInt64 i = 0; i < k && --limit >= 0; ++i) {
            KoInt64 next = NextOf(target);
            if (!next || !Valid(next) || Byte(next) != MarkData) break;
            target = next;
        }
        if (target == x) return;
        // Unlink changes the neighbours but not x's own fields, so ex stays usable. The two joins
        // then hook x in behind target; with nothing after it, the second also makes x the last
        // node.
        Unlink(x);
        KoInt64 after = NextOf(target);
        Join(EndOf(target), x);
        Join(ex, after);
    } else if (k < 0) {
        KoInt64 before = x;
        bool first = false;
        for (KoInt64 i = 0; i < -k && --limit >= 0; ++i) {
            KoInt64 p = Addr(before + 1);
            if (Byte(p) != MarkData) {
                first = true;
                break;
            }
            before = Addr(p - 2 * A);
        }
        if (before == x) return;
        KoInt64 head = Addr(ex + A);
        Unlink(x);
        if (first) {
            KoInt64 front = FirstOf(head);
            Join(head, x);
            Join(ex, front);
        } else {
            Join(Addr(before + 1), x);
            Join(ex, before);
        }
    }
}

KoInt64 KoDbEngine::MoveTo(KoInt64 x, KoInt64 head) {
    // x is taken out before the target's last node is looked up, so moving the last node to the
    // end of its own list does not join it to itself.
    Unlink(x);
    KoInt64 last = LastEndOf(head);
    KoInt64 ex = EndOf(x);
    Join(last ? last : head, x);
    PutAddr(ex - A, 0, true);
    PutAddr(head + 1 + 2 * A, ex + 2 * A, true);
    // Join does not write a node's head address, so a change of list has to set it here; TreeOf
    // climbs by this field.
    PutAddr(ex + A, head, true);
    return x;
}

// ---- contents

KoInt64 KoDbEngine::RunAt(KoInt64 x, KoInt64 selector, bool create, KoInt64* kind) {
    *kind = Recognise(1, x);
    // -1 means the selector does not fit the node's kind, or the node holds no contents; 0 means a
    // content slot that is missing or damaged.
    if (*kind == Info::DATA_PD) return selector == Info::PD_DATA ? x + 1 + 5 * A : -1;
    if (*kind == Info::DATA_CD) return selector == Info::CD_DATA ? x + 1 + 3 * A : -1;
    if (*kind != Info::DATA_LD) return -1;
    KoInt64 lds = Addr(EndOf(x) - 6 * A);
    if (!Valid(lds) || Byte(lds) != MarkHd || selector < 1) return 0;
    const std::vector<KoInt64>* slots = SlotNodes(lds);
    if (!slots) return 0;
    KoInt64 count = static_cast<KoInt64>(slots->size());
    // Slots are numbered from 1 without gaps. Asking to create slot 5 in a record with two appends
    // three content nodes of length 0.
    for (; create && count < selector; ++count) {
        // AppendNode extends the kept list (slots may move as it grows).
        if (AppendNode(lds, Info::DATA_CD, nullptr, 0) < 0) return 0;
        slots = SlotNodes(lds);
        if (!slots || static_cast<KoInt64>(slots->size()) != count + 1) return 0;
    }
    if (count < selector) return 0;
    KoInt64 cd = (*slots)[static_cast<std::size_t>(selector - 1)];
    return Recognise(1, cd) == Info::DATA_CD ? cd + 1 + 3 * A : 0;
}

const std::vector<KoInt64>* KoDbEngine::SlotNodes(KoInt64 lds) {
    // A new generation means bytes that a kept list was read from may have changed, so all lists
    // go at once. The returned pointer is good only until the map is emptied again.
    if (slotListsGeneration != generation) {
        KoDbForget(slotLists);
        slotListsGeneration = generation;
    }
    auto kept = slotLists.find(lds);
    if (kept != slotLists.end()) return &kept->second;
    std::vector<KoInt64> nodes;
    if (!ListNodes(lds, nodes)) return nullptr;
    // Records come and go by the thousand: the list stays bounded by clearing it whole.
    if (slotLists.size() >= 4096) KoDbForget(slotLists);
    // Raises the floor over everything just read, so that a later write to those bytes advances
    // the generation.
    Watch();
    return &slotLists.emplace(lds, std::move(nodes)).first->second;
}

bool KoDbEngine::RunData(KoInt64 p, KoInt64* q, KoInt64* n) {
    // The data must lie inside the node that holds it: the run's own node when it was
    // never replaced, else the content node the data address leads into.
    *q = Addr(p);
    *n = Addr(*q - A);
    // Data right behind the run's two leading fields was never replaced. Otherwise it sits 5A + 1
    // into a content node: with A = 8, data at 184 belongs to the node at 143.
    KoInt64 holder = *q == p + 2 * A ? -1 : *q - 5 * A - 1;
    KoInt64 end = 0;
    if (holder < 0) {
        // p sits at X + 1 + 3A (content) or X + 1 + 5A (entry); its node's end follows.
        KoInt64 xc = p - 1 - 3 * A, xp = p - 1 - 5 * A;
        end = Byte(xc) == MarkData && Addr(xc + 1 + A) == xc ? EndOf(xc) : EndOf(xp);
    } else if (Recognise(1, holder) == Info::DATA_CD) {
        end = EndOf(holder);
    }
    // The data, the closing length and one spare byte must fit in front of the copy of x. For data
    // at 72 and an end mark at 112 with A = 8, the largest n is 112 - 16 - 72 - 8 - 1 = 15.
    bool ok = Valid(*q) && end > *q && *n >= 0 && *n <= end - 2 * A - *q - A - 1;
    if (!ok) Record(Info::CHAR_ERROR);
    return ok;
}

// Returns the address of the last byte read, which for an empty run is one before its data, or -1
// on damage. No size is passed, so target must have room for the whole run.
KoInt64 KoDbEngine::ReadRun(KoInt64 p, void* target) {
    KoInt64 q = 0, n = 0;
    if (!RunData(p, &q, &n)) return -1;
    auto* out = static_cast<KoByte*>(target);
    ReadBytes(q, out, n);
    return q + n - 1;
}

// False means the bound of 1024 records is reached and this one is not watched, so the caller must
// not rely on kept contents of it.
bool KoDbEngine::KeepRecord(KoInt64 record) {
    if (keptRecords.count(record)) return true;
    if (keptRecords.size() >= 1024) return false;
    keptRecords.insert(record);
    return true;
}

bool KoDbEngine::ReplaceRun(KoInt64 p, const void* source, KoInt64 n, bool followed) {
    // The new contents are laid out in full, in a list of their own whose head names p, before the
    // run's address is switched over. The old bytes stay, so undoing that one logged write brings
    // the old contents back.
    KoInt64 head = NewHead(p);
    if (!head) return false;
    KoInt64 cd = AppendNode(head, Info::DATA_CD, source, n);
    if (cd < 0) return false;
    if (followed) ++quiet;  // contents only: the run's data address
    bool moved = PutAddr(p, cd + 5 * A + 1, true);
    if (followed) --quiet;
    if (!moved) return false;
    KoInt64 q = 0, back = 0;
    // Reads the run back through its new address. A mismatch is recorded but does not change the
    // result, since the switch has been made.
    if (!RunData(p, &q, &back) || back != n) Record(Info::WRITE_FAILED);
    return true;
}

// Zeroes the leading length and the data in place, so the run then reads as empty; the closing
// length stays. These are plain byte writes that the journal does not record. Returns the bytes
// cleared, 13 for 5 bytes with A = 8, or 0 on failure.
KoInt64 KoDbEngine::EraseRun(KoInt64 p) {
    KoInt64 q = 0, n = 0;
    if (!RunData(p, &q, &n)) return 0;
    KoByte zero = 0;
    for (KoInt64 i = 0; i < A + n; ++i)
        if (!WriteBytes(q - A + i, &zero, 1)) return 0;
    return A + n;
}
