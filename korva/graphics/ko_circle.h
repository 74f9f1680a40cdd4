#pragma once
// Circles (outline or disc, as the filled flag says) and arcs (a centre and a value).

#include "korva/graphics/ko_point.h"

class KORVA_API KoCircle : public KoObject {
public:
    static const KoInt64 Type;  // 0x81fff90

    KoCircle(KoInt32 x, KoInt32 y, KoInt32 radius);
    KoCircle(KoPoint* centre, KoInt32 radius);
    ~KoCircle() override;
    KoCircle(const KoCircle&) = delete;
    KoCircle& operator=(const KoCircle&) = delete;

    KoInt64 GetType() const override;
    KoInt32 GetX() const { return centre->GetX(); }
    KoInt32 GetY() const { return centre->GetY(); }
    KoInt32 GetRadius() const { return radius; }
    // A point exactly on the circle counts as inside.
    bool InCircle(KoPoint* p) const;

    // Set by the caller before handing the circle to a shape: a disc instead of an outline.
    bool filled = false;

private:
    KoPoint* centre;
    KoInt32 radius;
};

// No operation draws or measures an arc: it carries a centre and a value only.
class KORVA_API KoArc : public KoObject {
public:
    static const KoInt64 Type;  // 0x81fff80

    KoArc();
    KoArc(KoPoint* centre, float value);
    ~KoArc() override;
    KoArc(const KoArc&) = delete;
    KoArc& operator=(const KoArc&) = delete;

    KoInt64 GetType() const override;
    void Set(KoPoint* centre, float value);
    KoPoint* GetCenter() const { return centre; }
    float GetValue() const { return value; }

private:
    KoPoint* centre;
    float value = 0.0f;
};
