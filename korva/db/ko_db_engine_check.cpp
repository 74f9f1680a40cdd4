// Kind recognition and structure checks. They only read: the result is the report.

#include <vector>

#include "korva/db/ko_database_info.h"
#include "korva/db/ko_db_engine_internal.h"

using Info = KoDatabaseInfo;

namespace {

// An address read from the file, moved back by d: any value the file holds, so a result
// below 0 is given as -1 (nowhere, as every negative address reads) without overflowing.
KoInt64 Back(KoInt64 a, KoInt64 d) { return a >= d ? a - d : -1; }

}  // namespace

// A run's length n, read just before the run at p, is repeated after it; a length the
// database cannot hold is refused before the sum that would overflow.
bool KoDbEngine::RunLengthRepeats(KoInt64 p, KoInt64 n) {
    return n >= 0 && n <= length && Valid(p + 2 * A + n) && Addr(p + 2 * A + n) == n;
}

bool KoDbEngine::IsRecordFrame(KoInt64 x) {
    if (!Valid(x) || Byte(x) != MarkData) return false;
    KoInt64 e = EndOf(x);
    return e - x == 9 * A + 1 && Valid(e) && Byte(e) == MarkData && Addr(e - 2 * A) == x;
}

KoInt64 KoDbEngine::Recognise(KoInt64 mode, KoInt64 a) {
    if (mode != 1 || a > watchFloor) return RecogniseAnew(mode, a);
    if (knownKindsGeneration != generation) {
        KoDbForget(knownKinds);
        knownKindsGeneration = generation;
    }
    auto known = knownKinds.find(a);
    // A content node's run address is the one field of it that a followed write changes
    // (new contents); it decides only whether the node would pass for an entry, which
    // takes a record frame at that address.
    if (known != knownKinds.end() &&
        (known->second != Info::DATA_CD || !IsRecordFrame(Addr(a + 1 + 3 * A))))
        return known->second;
    KoInt64 kind = RecogniseAnew(1, a);
    if (kind == Info::DATA_LD || kind == Info::DATA_PD || kind == Info::DATA_AD ||
        kind == Info::DATA_RD || kind == Info::DATA_CD) {
        if (knownKinds.size() >= 65536) KoDbForget(knownKinds);
        knownKinds.emplace(a, kind);
    }
    return kind;
}

KoInt64 KoDbEngine::RecogniseAnew(KoInt64 mode, KoInt64 a) {
    if (!Valid(a)) return Info::ISNOTHING;
    KoByte at = Byte(a);
    if (at == MarkData) {
        KoInt64 x = 0, e = 0;
        if (mode == 1) {
            x = a;
            e = EndOf(x);
            if (!Valid(e) || Addr(e - 2 * A) != x) return Info::ISNOTHING;
        } else {
            e = a;
            x = Addr(e - 2 * A);
            if (!Valid(x) || EndOf(x) != e) return Info::ISNOTHING;
        }
        if (!Valid(x) || Byte(x) != MarkData || !Valid(e) || Byte(e) != MarkData || e < x)
            return Info::ISNOTHING;
        KoInt64 frame = e - x;
        if (frame == 9 * A + 1) return Info::DATA_LD;
        if (frame == 6 * A + 1) return Info::DATA_AD;
        if (frame == 8 * A + 1) return Info::DATA_RD;
        // An entry node leads to a record: a content node whose data happens to start
        // with "&" must not pass for one, so the record's whole frame is required.
        KoInt64 ld = Addr(x + 1 + 3 * A), hd = Addr(x + 1 + 4 * A);
        bool entry = IsRecordFrame(ld) && (hd == 0 || (Valid(hd) && Byte(hd) == MarkHd));
        if (entry) {
            KoInt64 n = 0;
            if (version == 9) {
                KoInt64 p = x + 1 + 5 * A;
                n = Addr(p + A);
                entry = RunLengthRepeats(p, n);
            } else {
                n = Addr(x + 1 + 6 * A);
                entry = n >= 0 && n <= e + 2 * A - x - 7 * A - 1;
            }
        }
        if (entry) return Info::DATA_PD;
        bool content;
        if (version == 9) {
            KoInt64 p = x + 1 + 3 * A;
            content = RunLengthRepeats(p, Addr(p + A));
        } else {
            KoInt64 n = Addr(x + 1 + 4 * A);
            content = n >= 0 && n <= e + 2 * A - x - 5 * A - 1;
        }
        if (content) return Info::DATA_CD;
        for (KoInt64 k = 5; k >= 3; --k) {
            KoInt64 h = Addr(e - k * A);
            if (!Valid(h) || Byte(h) != MarkHd) return Info::DATA_UNKNOWN;
        }
        return Info::DATA_LD;
    }
    if (at == MarkHd) {
        KoInt64 t = mode == 1 ? Addr(Back(Addr(a + 1 + 2 * A), A)) : Addr(a - A);
        if (!Valid(t) || (mode == 1 && t != a)) return Info::ISNOTHING;
        KoInt64 e = Addr(t + 1 + 2 * A);
        if (!Valid(e) || Byte(e) != MarkHd) return Info::ISNOTHING;
        KoInt64 t2 = Addr(e - A);
        if (!Valid(t2) || Byte(t2) != MarkHd || t2 != t) return Info::ISNOTHING;
        return Info::TABLE_HD;
    }
    return Info::ISNOTHING;
}

bool KoDbEngine::CheckObject(KoInt64 mode, KoInt64 a, KoInt64 selector) {
    KoInt64 kind = Recognise(mode, a);
    KoInt64 group = selector & ~KoInt64{0xFF};
    if (kind == Info::TABLE_HD) return group == 0x7010000 || group == 0x7010100;
    if (kind == Info::ISNOTHING) return false;
    if (kind == Info::DATA_UNKNOWN) return (selector & ~KoInt64{0xFFFF}) == 0x7020000;
    return group == Info::TYPE_DATA || group == kind;
}

namespace {

struct Checker {
    KoDbEngine& d;
    KoInt64 A;

    // Content and address nodes: "^" at the previous link, or a node ending there.
    bool PrevLoose(KoInt64 x) {
        KoInt64 p = d.Addr(x + 1);
        return d.Byte(p) == KoDbEngine::MarkHd || d.Recognise(2, p) != Info::ISNOTHING;
    }
    // Record and entry nodes: a valid link that is not a dangling mark.
    bool PrevStrict(KoInt64 x) {
        KoInt64 p = d.Addr(x + 1);
        if (!d.Valid(p)) return false;
        KoByte b = d.Byte(p);
        if (b == KoDbEngine::MarkData) return d.Recognise(2, p) != Info::ISNOTHING;
        if (b == KoDbEngine::MarkHd) return d.Recognise(1, p) != Info::ISNOTHING;
        return true;
    }
    bool NextOk(KoInt64 x) {
        KoInt64 n = d.NextOf(x);
        return n == 0 || (d.Valid(n) && d.Recognise(1, n) != Info::ISNOTHING);
    }
    KoInt64 Address(KoInt64 x) {
        if (d.Recognise(1, x) != Info::DATA_AD) return Info::FRAME_ERROR;
        if (!PrevLoose(x)) return Info::PREV_ERROR;
        if (!NextOk(x)) return Info::NEXT_ERROR;
        return 0;
    }
    bool Moved(KoInt64 p, KoInt64 home) {
        KoInt64 q = d.Addr(p);
        return q == home || d.Recognise(1, Back(q, 5 * A + 1)) == Info::DATA_CD;
    }
    KoInt64 Content(KoInt64 x) {
        if (d.Recognise(1, x) != Info::DATA_CD) return Info::FRAME_ERROR;
        if (!PrevLoose(x)) return Info::PREV_ERROR;
        if (!NextOk(x)) return Info::NEXT_ERROR;
        KoInt64 e = d.EndOf(x), n = d.Addr(x + 1 + 4 * A);
        if (n < 0 || n > e + 2 * A - x - 5 * A - 1) return Info::CHAR_ERROR;
        KoInt64 q = 0;
        if (!Moved(x + 1 + 3 * A, x + 5 * A + 1) || !d.RunData(x + 1 + 3 * A, &q, &n))
            return Info::CHAR_ERROR;
        return 0;
    }
    KoInt64 Record(KoInt64 x) {
        if (d.Recognise(1, x) != Info::DATA_LD) return Info::FRAME_ERROR;
        if (!PrevStrict(x)) return Info::PREV_ERROR;
        KoInt64 e = d.EndOf(x);
        KoInt64 lds = d.Addr(e - 6 * A);
        if (d.Recognise(1, lds) != Info::TABLE_HD) return Info::LDS_ERROR;
        std::vector<KoInt64> nodes;
        if (!d.ListNodes(lds, nodes)) return Info::LDS_ERROR;
        for (KoInt64 cd : nodes)
            if (Content(cd) != 0) return Info::LDS_ERROR;
        const KoInt64 codes[3] = {Info::TREEA_ERROR, Info::TREER_ERROR, Info::TREES_ERROR};
        for (KoInt64 k = 0; k < 3; ++k) {
            KoInt64 list = d.Addr(e - (5 - k) * A);
            if (d.Recognise(1, list) != Info::TABLE_HD) return codes[k];
            nodes.clear();
            if (!d.ListNodes(list, nodes)) return codes[k];
            for (KoInt64 ad : nodes)
                if (Address(ad) != 0 && d.Recognise(1, d.Addr(ad + 1 + 3 * A)) == Info::DATA_PD)
                    return codes[k];
        }
        if (!NextOk(x)) return Info::NEXT_ERROR;
        return 0;
    }
    KoInt64 Entry(KoInt64 x) {
        if (d.Recognise(1, x) != Info::DATA_PD) return Info::FRAME_ERROR;
        if (!PrevStrict(x)) return Info::PREV_ERROR;
        KoInt64 e = d.EndOf(x);
        if (d.version == 9) {
            KoInt64 p = x + 1 + 5 * A;
            if (!d.RunLengthRepeats(p, d.Addr(p + A))) return Info::CHAR_ERROR;
        } else {
            KoInt64 n = d.Addr(x + 1 + 6 * A);
            if (n < 0 || n > e + 2 * A - x - 7 * A - 1) return Info::CHAR_ERROR;
        }
        KoInt64 ld = d.Addr(x + 1 + 3 * A);
        if (!d.Valid(ld) || d.Recognise(1, ld) == Info::ISNOTHING) return Info::PD_LD_ERROR;
        KoInt64 p = d.Addr(ld + 1);
        KoByte b = d.Byte(p);
        KoInt64 follower = b == KoDbEngine::MarkHd     ? d.FirstOf(p)
                           : b == KoDbEngine::MarkData ? d.Addr(p - A)
                                                       : 0;
        if (follower != ld) return Info::PD_LD_DELETED;
        KoInt64 hd = d.Addr(x + 1 + 4 * A);
        if (hd != 0 && (!d.Valid(hd) || d.Recognise(1, hd) == Info::ISNOTHING))
            return Info::PD_HD_ERROR;
        if (!NextOk(x)) return Info::NEXT_ERROR;
        KoInt64 q = 0, n = 0;
        if (!Moved(x + 1 + 5 * A, x + 7 * A + 1) || !d.RunData(x + 1 + 5 * A, &q, &n))
            return Info::CHAR_ERROR;
        return 0;
    }
};

}  // namespace

KoInt64 KoDbEngine::StructCheck(KoInt64 mode, KoInt64 a) {
    KoInt64 kind = Recognise(mode, a);
    KoInt64 x = a;
    if (mode == 2 && kind != Info::ISNOTHING)
        x = kind == Info::TABLE_HD ? Addr(a - A) : Addr(a - 2 * A);
    // The checks record nothing: a failed run check must not count as an error here.
    ErrorState saved = SaveErrors();
    Checker c{*this, A};
    KoInt64 result = Info::ISNOTHING;
    switch (kind) {
        case Info::TABLE_HD: {
            KoInt64 first = FirstOf(x);
            result = first == 0 || Recognise(1, first) != Info::ISNOTHING ? 0 : Info::ISNOTHING;
            break;
        }
        case Info::DATA_AD:
            result = c.Address(x);
            break;
        case Info::DATA_CD:
            result = c.Content(x);
            break;
        case Info::DATA_LD:
            result = c.Record(x);
            break;
        case Info::DATA_PD:
            result = c.Entry(x);
            break;
        default:
            break;
    }
    RestoreErrors(saved);
    return result;
}
