#pragma once
// A cross of two lines through a centre, each arm `size` long; the rotated form turns it
// by an angle in degrees. A shape draws its first line, then its second.

#include "korva/graphics/ko_line.h"

class KORVA_API KoCrossMark : public KoObject {
public:
    static const KoInt64 Type;  // 0x81fffb0

    // First line horizontal (P1 to P2), second vertical (P3 to P4).
    KoCrossMark(KoPoint* centre, KoInt32 size);
    KoCrossMark(KoInt32 x, KoInt32 y, KoInt32 size);
    // First line P1 to P3, second P2 to P4: at 0 degrees the vertical line comes first.
    KoCrossMark(KoInt32 x, KoInt32 y, KoInt32 size, float angle);
    ~KoCrossMark() override;
    KoCrossMark(const KoCrossMark&) = delete;
    KoCrossMark& operator=(const KoCrossMark&) = delete;

    KoInt64 GetType() const override;
    KoLine* GetFirstLine() const { return line1; }
    KoLine* GetSecondLine() const { return line2; }

private:
    KoPoint* p1;
    KoPoint* p2;
    KoPoint* p3;
    KoPoint* p4;
    KoLine* line1;
    KoLine* line2;
    KoPoint* centre;
    KoInt32 size;
};
