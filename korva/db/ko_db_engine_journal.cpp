// The rollback journal in tree 5: every logged address write becomes a rollback record
// (position, old value, new value) in the current write-position list W.

#include <algorithm>
#include <vector>

#include "korva/core/ko_collection.h"
#include "korva/db/ko_database_info.h"
#include "korva/db/ko_db_engine_internal.h"

using Info = KoDatabaseInfo;

namespace {

// Turns the journal off for a scope and restores it.
class JournalPause {
public:
    // The value found is put back, not simply true, so a scope opened while the journal is off
    // leaves it off, and a change of rbOn inside the scope ends with it.
    explicit JournalPause(KoDbEngine& d) : d(d), was(d.rbOn) { d.rbOn = false; }
    ~JournalPause() { d.rbOn = was; }
    JournalPause(const JournalPause&) = delete;
    JournalPause& operator=(const JournalPause&) = delete;

private:
    KoDbEngine& d;
    bool was;
};

}  // namespace

// Tree 5 gets three address nodes: the first leads to the root list W0, the second to the mark
// list M, the third to the list now written to, at first W0 again. A tree that already has a node
// is left as it is and its lists are not loaded here; Attach does that.
bool KoDbEngine::BuildJournal() {
    KoInt64 tree = ListHeadOfTree(5);
    if (!tree) return false;
    if (FirstOf(tree)) return true;
    rbOn = false;
    KoInt64 heads[2] = {0, 0};
    for (KoInt64& h : heads) {
        h = NewHead(0);
        KoInt64 ad = h ? AppendNode(tree, Info::DATA_AD, nullptr, 0) : -1;
        if (ad < 0 || !PutAddr(ad + 1 + 3 * A, h, false) || !PutAddr(h + 1, ad, false))
            return false;
    }
    // This node is the stored write position. It shares W0's head, whose back link stays with the
    // first node; Rollback repoints it to a new branch.
    KoInt64 third = AppendNode(tree, Info::DATA_AD, nullptr, 0);
    if (third < 0 || !PutAddr(third + 1 + 3 * A, heads[0], false)) return false;
    J = tree;
    W0 = W = heads[0];
    M = heads[1];
    rbOn = true;
    return true;
}

// A missing or empty tree 5 means no journal and records nothing here. J and rbOn are set last, so
// after BAD_STRUCT the journal is off and RbOn, which tests J, refuses too.
void KoDbEngine::Attach() {
    J = W = W0 = M = 0;
    rbOn = false;
    KoInt64 tree = ListHeadOfTree(5);
    if (!tree || Recognise(1, tree) != Info::TABLE_HD || !FirstOf(tree)) return;
    KoInt64 ads[3];
    for (KoInt64 i = 0; i < 3; ++i) {
        ads[i] = NodeAt(tree, i + 1);
        KoInt64 h =
            ads[i] > 0 && Recognise(1, ads[i]) == Info::DATA_AD ? Addr(ads[i] + 1 + 3 * A) : 0;
        if (!h || Recognise(1, h) != Info::TABLE_HD) {
            Record(Info::BAD_STRUCT);
            return;
        }
        (i == 0 ? W0 : i == 1 ? M : W) = h;
    }
    J = tree;
    rbOn = true;
}

// Must run before the write it records, since the old value is read from p itself. A link at 48
// about to go from 0 to 79 gives a record of 48, 0 and 79; Rollback writes the second to undo and
// the third to redo.
void KoDbEngine::Journal(KoInt64 p, KoInt64 value) {
    if (!rbOn || !W) return;
    KoInt64 old = Addr(p);
    JournalPause pause(*this);
    KoInt64 rd = AppendNode(W, Info::DATA_RD, nullptr, 0);
    if (rd < 0) return;
    PutAddr(rd + 1 + 3 * A, p, false);
    PutAddr(rd + 1 + 4 * A, old, false);
    PutAddr(rd + 1 + 5 * A, value, false);
}

bool KoDbEngine::RbOn() {
    if (!J || !W0 || !M || !W) return false;
    rbOn = true;
    return true;
}

// With the journal off the answer is EMPTY too; the recorded error tells the two cases apart.
KoInt64 KoDbEngine::WritePositionState() {
    if (!rbOn) {
        Record(Info::ROLLBACK_ERROR_ROLLBACKOFF);
        return Info::ROLLBACK_WRITEPOSITION_STATE_EMPTY;
    }
    return FirstOf(W) ? Info::ROLLBACK_WRITEPOSITION_STATE_NOTEMPTY
                      : Info::ROLLBACK_WRITEPOSITION_STATE_EMPTY;
}

KoInt64 KoDbEngine::Mark() {
    if (!rbOn) {
        Record(Info::ROLLBACK_ERROR_ROLLBACKOFF);
        return 0;
    }
    KoInt64 last = LastEndOf(W) ? Addr(LastEndOf(W) - 2 * A) : 0;
    JournalPause pause(*this);
    if (!last) {
        // A sentinel rewrites its own first field with the value it holds.
        last = AppendNode(W, Info::DATA_RD, nullptr, 0);
        if (last < 0) return 0;
        // With A = 8 and the node at 143, the position is 152, the node's own address field, which
        // already holds 143. Undo and redo both write 143 there, so replaying it changes nothing.
        PutAddr(last + 1 + 3 * A, last + A + 1, false);
        PutAddr(last + 1 + 4 * A, last, false);
        PutAddr(last + 1 + 5 * A, last, false);
    }
    KoInt64 head = NewHead(0);
    // A step runs only when the one before it gave a node, so M gets no mark that lacks its head
    // or record.
    KoInt64 record = head ? AppendNode(head, Info::DATA_LD, nullptr, 0) : -1;
    KoInt64 mark = record > 0 ? AppendNode(M, Info::DATA_RD, nullptr, 0) : -1;
    if (mark < 0) return 0;
    PutAddr(mark + 1 + 3 * A, last, false);
    PutAddr(mark + 1 + 4 * A, head, false);
    PutAddr(mark + 1 + 5 * A, record, false);
    PutAddr(head + 1, mark, false);
    return refused ? 0 : mark;
}

namespace {

// Sees the journal as a tree of lists: W0 is the root, and a branch's head names, in its back
// link, the address node it hangs from in the parent list.
struct Walker {
    KoDbEngine& d;
    KoInt64 A;

    bool InJournal(KoInt64 x) { return d.Valid(x) && d.Byte(x) == KoDbEngine::MarkData; }
    KoInt64 ListOf(KoInt64 x) { return d.Addr(d.EndOf(x) + d.A); }
    // The lists from x's own up to W0; false when a link leaves the journal.
    bool Path(KoInt64 x, std::vector<KoInt64>& lists) {
        // The node's own list comes first and W0 last: a node in B2, hung from B1, hung from W0,
        // gives {B2, B1, W0}.
        KoInt64 limit = d.WalkLimit();
        KoInt64 list = ListOf(x);
        while (--limit >= 0) {
            if (!d.Valid(list) || d.Byte(list) != KoDbEngine::MarkHd) return false;
            lists.push_back(list);
            if (list == d.W0) return true;
            KoInt64 ad = d.Addr(list + 1);
            if (!InJournal(ad)) return false;
            list = ListOf(ad);
        }
        return false;
    }
    // Counts from 1 by going back: a back link names the end mark of the node before, whose start
    // is stored 2A in front of it, or the head for the first node.
    KoInt64 Position(KoInt64 x) {
        KoInt64 n = 1, p = d.Addr(x + 1), limit = d.WalkLimit();
        while (d.Byte(p) == KoDbEngine::MarkData && --limit >= 0) {
            ++n;
            p = d.Addr(d.Addr(p - 2 * A) + 1);
        }
        return n;
    }
    // The node of list on x's path: x itself, or the address node its branch hangs from.
    KoInt64 OnList(KoInt64 x, const std::vector<KoInt64>& lists, KoInt64 list) {
        if (lists.front() == list) return x;
        for (std::size_t i = 1; i < lists.size(); ++i)
            if (lists[i] == list) return d.Addr(lists[i - 1] + 1);
        return 0;
    }
    // Rollback records from x back to c (c included when it is one).
    bool Collect(KoInt64 x, KoInt64 c, std::vector<KoInt64>& out) {
        // Output runs from newest to oldest. A node of 8A + 1 bytes up to its end mark is a
        // rollback record; address nodes are passed through but not collected, and lead from a
        // branch into its parent.
        KoInt64 limit = d.WalkLimit();
        for (KoInt64 node = x; --limit >= 0;) {
            if (!InJournal(node)) return false;
            if (d.EndOf(node) - node == 8 * A + 1) out.push_back(node);
            if (node == c) return true;
            KoInt64 p = d.Addr(node + 1);
            KoByte b = d.Byte(p);
            if (b == KoDbEngine::MarkData) {
                node = d.Addr(p - 2 * A);
            } else if (b == KoDbEngine::MarkHd) {
                if (p == d.W0) return false;
                node = d.Addr(p + 1);
            } else {
                return false;
            }
        }
        return false;
    }
    bool Writable(KoInt64 rd) {
        KoInt64 at = d.Addr(rd + 1 + 3 * A);
        return at == 0 || (at >= 0 && at + A - 1 <= d.length);
    }
};

}  // namespace

// Goes back from the write position to the fork point c with old values, then forward to t with
// new ones, and opens a new branch there. With r1, r2, r3 in W0 and t = r1, undo is r3, r2, r1 and
// redo is r1, so r1's new value stands.
bool KoDbEngine::Rollback(KoInt64 t) {
    if (!rbOn) {
        Record(Info::ROLLBACK_ERROR_ROLLBACKOFF);
        return false;
    }
    Walker w{*this, A};
    KoInt64 lastEnd = LastEndOf(W);
    // An empty branch has no last node, so the position is the address node it hangs from.
    KoInt64 cur = lastEnd ? Addr(lastEnd - 2 * A) : Addr(W + 1);
    std::vector<KoInt64> tPath, cPath, undo, redo;
    bool ok = w.InJournal(t) && EndOf(t) - t == 8 * A + 1 && w.InJournal(cur) && w.Path(t, tPath) &&
              w.Path(cur, cPath);
    KoInt64 c = 0;
    if (ok) {
        KoInt64 common = 0;
        // cPath climbs from the current list, so the first shared list is the nearest one.
        for (KoInt64 list : cPath)
            if (std::find(tPath.begin(), tPath.end(), list) != tPath.end()) {
                common = list;
                break;
            }
        KoInt64 tn = w.OnList(t, tPath, common), cn = w.OnList(cur, cPath, common);
        ok = common && tn && cn;
        if (ok) c = tn == cn ? cn : (w.Position(tn) < w.Position(cn) ? tn : cn);
    }
    ok = ok && w.Collect(cur, c, undo) && w.Collect(t, c, redo);
    // All positions are checked before the first write, so a bad record cannot stop the replay
    // halfway.
    for (KoInt64 rd : undo) ok = ok && w.Writable(rd);
    for (KoInt64 rd : redo) ok = ok && w.Writable(rd);
    if (!ok) {
        Record(Info::ROLLBACK_ERROR_INVALIDADDR);
        return false;
    }
    // Newest first: a field that went 0, 79, 143 is set to 79 and then to 0. The redo below runs
    // oldest first for the same reason.
    for (KoInt64 rd : undo)
        if (KoInt64 at = Addr(rd + 1 + 3 * A)) PutAddr(at, Addr(rd + 1 + 4 * A), false);
    for (auto it = redo.rbegin(); it != redo.rend(); ++it)
        if (KoInt64 at = Addr(*it + 1 + 3 * A)) PutAddr(at, Addr(*it + 1 + 5 * A), false);
    // The new branch hangs right after T (or in T's place when nothing is redone). When T
    // lies in W itself the branch is laid out plain: W cannot record its own relinking.
    KoInt64 list = w.ListOf(t);
    {
        JournalPause pause(*this);
        if (list != W) rbOn = true;
        KoInt64 b = NewHead(0);
        KoInt64 ad = b ? AppendNode(list, Info::DATA_AD, nullptr, 0) : -1;
        if (ad < 0) return false;
        PutAddr(ad + 1 + 3 * A, b, false);
        PutAddr(b + 1, ad, true);
        bool after = Addr(t + 1 + 3 * A) != 0 && !redo.empty();
        // The address node was appended last. If it is sixth and t second, it moves back 6 - 2 - 1
        // = 3 places and becomes third, right after t.
        KoInt64 places = w.Position(ad) - w.Position(t) - (after ? 1 : 0);
        if (places > 0) Move(ad, -places);
        rbOn = false;
        // W changes only now, so relinking that was logged went to the old list and the new branch
        // starts empty.
        W = b;
        // Stores the new write position in the file, where the next Attach finds it.
        KoInt64 third = NodeAt(J, 3);
        if (third > 0) PutAddr(third + 1 + 3 * A, b, false);
    }
    return !refused;
}

KoInt64 KoDbEngine::MarkList(KoCollection* out) {
    if (!rbOn) {
        Record(Info::ROLLBACK_ERROR_ROLLBACKOFF);
        return -1;
    }
    std::vector<KoInt64> marks;
    ListNodes(M, marks);
    for (KoInt64 m : marks) out->Push(static_cast<KoUInt64>(m));
    return -1;
}

// Walks back from the write position through the parent lists, pushing records whose position is
// 0, newest first, at most max. The result does not depend on what was pushed: three nodes in M
// give 8 * (3 + 1) = 32.
KoInt64 KoDbEngine::MarksBack(KoInt64 max, KoCollection* out) {
    if (!rbOn) {
        Record(Info::ROLLBACK_ERROR_ROLLBACKOFF);
        return -1;
    }
    std::vector<KoInt64> marks;
    ListNodes(M, marks);
    KoInt64 lastEnd = LastEndOf(W);
    KoInt64 at = lastEnd ? Addr(lastEnd - 2 * A) : (W != W0 ? W : 0);
    KoInt64 pushed = 0, limit = WalkLimit();
    while (at && --limit >= 0 && pushed < max) {
        KoByte b = Byte(at);
        if (b == MarkData) {
            KoInt64 kind = Recognise(1, at);
            if (kind == Info::DATA_RD) {
                if (Addr(at + 1 + 3 * A) == 0) {
                    out->Push(static_cast<KoUInt64>(at));
                    ++pushed;
                }
            } else if (kind != Info::DATA_AD) {
                Record(Info::DATA_UNKNOWN);
            }
            KoInt64 p = Addr(at + 1);
            at = Byte(p) == MarkData ? Addr(p - 2 * A) : p;
        } else if (b == MarkHd) {
            if (at == W0) break;
            // Leaving a branch, the walk goes on with whatever stands before its address node in
            // the parent list.
            KoInt64 ad = Addr(at + 1);
            if (!Valid(ad) || Byte(ad) != MarkData) break;
            KoInt64 p = Addr(ad + 1);
            at = Byte(p) == MarkData ? Addr(p - 2 * A) : p;
        } else {
            break;
        }
    }
    return 8 * (static_cast<KoInt64>(marks.size()) + 1);
}
