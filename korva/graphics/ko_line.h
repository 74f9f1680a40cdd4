#pragma once
// Line segments and rays between two integer points. They carry no drawing code: a
// shape turns them into points.

#include "korva/graphics/ko_point.h"

class KORVA_API KoLine : public KoObject {
public:
    static const KoInt64 Type;  // 0x81fff70

    KoLine() = default;
    KoLine(KoPoint* a, KoPoint* b);  // copies both values
    KoLine(KoInt32 x1, KoInt32 y1, KoInt32 x2, KoInt32 y2);

    KoInt64 GetType() const override;
    KoInt32 GetX1() const { return korva::Low(first); }
    KoInt32 GetY1() const { return korva::High(first); }
    KoInt32 GetX2() const { return korva::Low(second); }
    KoInt32 GetY2() const { return korva::High(second); }
    void Set(KoInt32 x1, KoInt32 y1, KoInt32 x2, KoInt32 y2);

private:
    KoUInt64 first = 0;
    KoUInt64 second = 0;
};

// A ray from its start through its second point. It reports the type of KoObject.
class KORVA_API KoRay : public KoObject {
public:
    KoRay();
    KoRay(KoPoint* start, KoPoint second);
    KoRay(KoInt32 x1, KoInt32 y1, KoInt32 x2, KoInt32 y2);
    ~KoRay() override;
    KoRay(const KoRay&) = delete;
    KoRay& operator=(const KoRay&) = delete;

    KoPoint* GetStart() const { return start; }
    KoPoint* GetSecond() const { return second; }

private:
    KoPoint* start;
    KoPoint* second;
};
