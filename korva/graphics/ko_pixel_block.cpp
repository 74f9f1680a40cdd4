/*
 * Keeps a 32-bit ARGB raster in one KoData buffer that holds the row table and, after it, the
 * pixels. Allocate sizes and clears that buffer and Rebuild points `rows` and `pixels` into it, so
 * a pointer taken from the block before a size change must not be used afterwards. Copy and Paste
 * meet in Blit, which cuts the areas and then moves rows or hands them to BlendRow. NewSize and
 * Thumbnail scale through Resize, and Rotate and RotateThis work through Rotated.
 */
#include "korva/graphics/ko_pixel_block.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "korva/core/ko_collection.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_math.h"
#include "korva/graphics/ko_point_collection.h"
#include "korva/graphics/ko_raster_internal.h"
#include "korva/graphics/ko_rectangle.h"
#include "korva/graphics/ko_shape.h"
#include "korva/korva.h"
#include "korva/services/ko_random.h"

using namespace korva;

const KoInt64 KoPixelBlock::Type = 0x81ffff3;

namespace {

// Takes 64-bit sides. Callers run it before they touch a buffer, so a refused size leaves an
// existing block as it was.
void CheckSize(KoInt64 w, KoInt64 h) {
    if (!IsBlockSize(w, h))
        throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
}

// Example: s = 0x80FF0000 over d = 0xFF0000FF has a = na = 128. Red and blue each become (255 x
// 128) >> 8 = 127, alpha 128 + ((127 x 255) >> 8) = 254, and the result is 0xFE7F007F.
KoUInt32 Blend(KoUInt32 s, KoUInt32 d) {
    KoUInt32 a = s >> 24, na = 256 - a;
    // Red and blue side by side: each lane stays below 65536, so no carry crosses.
    KoUInt32 rb = (((s & 0x00FF00FF) * a + (d & 0x00FF00FF) * na) >> 8) & 0x00FF00FF;
    KoUInt32 g = ((((s >> 8) & 0xFF) * a + ((d >> 8) & 0xFF) * na) >> 8) & 0xFF;
    // The target's weight is 255 - a here, not 256 - a as for the colours, so the sum never passes
    // 255 and an opaque source gives exactly 255.
    KoUInt32 alpha = a + (((255 - a) * (d >> 24)) >> 8);
    return (alpha << 24) | (g << 8) | rb;
}

// Four pixels at a time as eight 16-bit lanes, in the compiler's generic vector types (no
// processor-specific code): blue and red in one lane pair, green and alpha in the other.
// Every product and sum of the formula stays below 65536, so each lane is exact.
using Pixels4 = KoUInt32 __attribute__((vector_size(16)));
using Lanes8 = KoUInt16 __attribute__((vector_size(16)));

// Reuses the 16 bytes as they are, without converting values. Each pixel becomes two neighbouring
// lanes, its low and high 16 bits, so a value masked with 0x00FF00FF has one byte per lane.
Lanes8 AsLanes(Pixels4 v) {
    Lanes8 l;
    std::memcpy(&l, &v, sizeof l);
    return l;
}

Pixels4 AsPixels(Lanes8 v) {
    Pixels4 p;
    std::memcpy(&p, &v, sizeof p);
    return p;
}

// Gives the same pixels as calling Blend from left to right. Whole groups of four go through the
// vector loop and the rest through the scalar one: w = 10 makes two groups and two single pixels.
void BlendRow(const KoUInt32* from, KoUInt32* to, KoInt64 w) {
    KoInt64 c = 0;
    // A source a few bytes behind its target reads pixels blended earlier in the same row;
    // only the pixel-by-pixel order gives those.
    auto gap = reinterpret_cast<std::uintptr_t>(to) - reinterpret_cast<std::uintptr_t>(from);
    // The difference is unsigned, so a target before its source wraps to a huge gap and may use
    // groups: each group is loaded before its store can overwrite it. A gap of 4 bytes may not,
    // because to[0] is then from[1].
    if (gap == 0 || gap >= sizeof(Pixels4)) {
        for (; c + 4 <= w; c += 4) {
            Pixels4 s, d;
            std::memcpy(&s, from + c, sizeof s);
            std::memcpy(&d, to + c, sizeof d);
            // `both` repeats the alpha in the two lanes of a pixel, so one multiplication weighs
            // two bytes. Subtracting it from 0x01000100 gives 256 - a in each lane without a
            // borrow, since a is at most 255.
            Pixels4 a = s >> 24, both = a | (a << 16);
            // Blue and red: a x s + (256 - a) x d.
            Lanes8 rb = (AsLanes(s & 0x00FF00FF) * AsLanes(both) +
                         AsLanes(d & 0x00FF00FF) * AsLanes(0x01000100 - both)) >>
                        8;
            // Green likewise; alpha (255 - a) x da, to which a is added after the shift.
            Lanes8 ga = (AsLanes((s >> 8) & 0xFF) * AsLanes(both) +
                         AsLanes((d >> 8) & 0x00FF00FF) * AsLanes(0x00FF0100 - both)) >>
                        8;
            // Adding a << 16 puts the source alpha on the high lane, where the sum stays within a
            // byte. The shift by 8 then moves green to bits 8-15 and alpha to bits 24-31, between
            // and above the bytes of rb.
            Pixels4 out = AsPixels(rb) | ((AsPixels(ga) + (a << 16)) << 8);
            std::memcpy(to + c, &out, sizeof out);
        }
    }
    for (; c < w; c++) to[c] = Blend(from[c], to[c]);
}

// Nearest-neighbour scale by the resize rule, into a target of its own size.
void Resize(KoUInt32* const* src, KoInt32 sw, KoInt32 sh, KoUInt32* const* dst, KoInt32 dw,
            KoInt32 dh) {
    // Empty sides leave before the divisions. A target made from an empty source keeps the zeros
    // that Allocate wrote.
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
    // Source pixels per target pixel. Going from 4 to 8 columns the step is 0.5 and the columns
    // read are 0 0 1 1 2 2 3 3; from 8 to 4 it is 2 and they are 0 2 4 6.
    float sx = static_cast<float>(sw) / static_cast<float>(dw);
    float sy = static_cast<float>(sh) / static_cast<float>(dh);
    float fy = 0.0f;
    for (KoInt32 r = 0; r < dh; r++) {
        float fx = 0.0f;
        // Rounding never takes an index past the source, but keep it inside regardless.
        KoInt32 row = std::min(TruncToInt(fy), sh - 1);
        for (KoInt32 c = 0; c < dw; c++) {
            KoInt32 col = std::min(TruncToInt(fx), sw - 1);
            dst[r][c] = src[row][col];
            fx += sx;
        }
        fy += sy;
    }
}

}  // namespace

// No destructor runs for a block whose constructor throws, so a buffer that cannot be had
// gives the size object back here.
template <class F>
void KoPixelBlock::Build(F&& fill) {
    // The flag set under this object's id is lifted again before the size object is deleted, both
    // in the catch below and in the destructor. Keep the three places in step.
    size->SetDisposable(GetObjectID(), false);
    try {
        fill();
    } catch (...) {
        size->SetDisposable(GetObjectID(), true);
        delete size;
        throw;
    }
}

KoPixelBlock::KoPixelBlock() : size(new KoSize()) {
    Build([this] {
        KoData::NewSize(128 * 128 * 4 + 128 * 8);  // room for 128 x 128 before the first resize
        Allocate(0, 0);
    });
}

// The size is checked before anything is made.
KoPixelBlock::KoPixelBlock(KoInt32 w, KoInt32 h) : size((CheckSize(w, h), new KoSize())) {
    Build([&] { Allocate(w, h); });
}

KoPixelBlock::KoPixelBlock(KoPixelBlock* other) : size(new KoSize()) {
    Build([&] {
        // Makes a valid empty block first, so a null `other` gives 0 x 0.
        Allocate(0, 0);
        if (other) Set(other);
    });
}

// Frees only the size object; `rows` and `pixels` point into the base class's buffer and own
// nothing.
KoPixelBlock::~KoPixelBlock() {
    size->SetDisposable(GetObjectID(), true);
    delete size;
}

KoInt64 KoPixelBlock::GetType() const { return Type; }
// Widened before multiplying: the largest block takes 2 GiB, which a signed 32-bit product cannot
// hold.
KoInt64 KoPixelBlock::GetDataSize() const { return static_cast<KoInt64>(width) * height * 4; }

// Old pixels are lost, so a caller that needs them copies them first. The fields must be set
// before Rebuild, which derives both pointers from them.
void KoPixelBlock::Allocate(KoInt32 w, KoInt32 h) {
    CheckSize(w, h);
    KoInt64 bytes = RowTableBytes(w, h) + static_cast<KoInt64>(w) * h * 4;
    KoData::NewSize(bytes);
    // A buffer that could not be had shows as a size other than the one asked for. The throw comes
    // before width and height change.
    if (KoData::GetSize() != bytes) throw KoExceptionFactory::CreateException(LastErrorCode());
    width = w;
    height = h;
    size->Set(w, h);
    Rebuild();
    if (GetDataSize() > 0) std::memset(pixels, 0, static_cast<size_t>(GetDataSize()));
}

// Has to run after each change of buffer or size. Row r starts at r x width, so with width 4
// rows[2] is pixels + 8. Without columns `rows` is null, and code that goes through it must first
// know that the width is above 0.
void KoPixelBlock::Rebuild() {
    KoByte* base = KoData::GetPointer();
    KoInt64 table = RowTableBytes(width, height);
    rows = table > 0 ? reinterpret_cast<KoUInt32**>(base) : nullptr;
    pixels = reinterpret_cast<KoUInt32*>(base + table);
    if (rows)
        for (KoInt32 r = 0; r < height; r++) rows[r] = pixels + static_cast<KoInt64>(r) * width;
}

void KoPixelBlock::SetColor(KoUInt8 r, KoUInt8 g, KoUInt8 b) {
    // Always opaque. Each part fits its own byte, so the sums cannot carry: (1, 2, 3) gives
    // 0xFF010203.
    color = 0xFF000000u + r * 65536u + g * 256u + b;
}

void KoPixelBlock::Set(KoPixelBlock* other) {
    // Setting a block to itself must stop here, since Allocate would clear the pixels about to be
    // copied. The current colour is not taken over from `other`.
    if (!other || other == this) return;
    Allocate(other->width, other->height);
    if (GetDataSize() > 0) std::memcpy(pixels, other->pixels, static_cast<size_t>(GetDataSize()));
}

void KoPixelBlock::NewSize(KoInt32 w, KoInt32 h) {
    if (w == width && h == height) return;
    // Checked ahead of the copy below, so a bad size fails before all pixels are duplicated.
    CheckSize(w, h);
    // Allocate replaces and clears the buffer, so the scaling has to read from this temporary
    // copy.
    KoPixelBlock old(this);
    Allocate(w, h);
    Resize(old.rows, old.width, old.height, rows, width, height);
}

void KoPixelBlock::Recycle(KoPixelBlock** block) {
    if (!block || !*block) return KorvaAssert(false);
    // The caller's pointer is nulled after the delete, so recycling it a second time asserts
    // instead of deleting twice.
    delete *block;
    *block = nullptr;
}

void KoPixelBlock::Recycle(KoData** data) {
    if (!data || !*data) return KorvaAssert(false);
    delete *data;
    *data = nullptr;
}

// Pixels ---------------------------------------------------------------------------------

void KoPixelBlock::Clear() { KoPixelBlock::Fill(0u); }

void KoPixelBlock::SetPixel(KoInt32 x, KoInt32 y, KoUInt32 argb) {
    if (x >= 0 && x < width && y >= 0 && y < height) rows[y][x] = argb;
}

// The class-qualified call is not virtual. Draw, Bright and Clear call the same way, so overriding
// SetPixel, GetPixel or Fill in a derived class does not change what they do.
void KoPixelBlock::SetPixel(KoInt32 x, KoInt32 y) { KoPixelBlock::SetPixel(x, y, color); }

KoUInt32 KoPixelBlock::GetPixel(KoInt32 x, KoInt32 y) {
    if (x >= 0 && x < width && y >= 0 && y < height) return rows[y][x];
    return 0;
}

// One run covers the whole block because the rows lie back to back without padding.
void KoPixelBlock::Fill(KoUInt32 argb) { std::fill_n(pixels, GetDataSize() / 4, argb); }

void KoPixelBlock::Fill(KoInt32 x, KoInt32 y, KoInt32 w, KoInt32 h, KoUInt32 argb) {
    KoInt64 x0 = std::max<KoInt64>(x, 0), y0 = std::max<KoInt64>(y, 0);
    // The ends are computed in 64 bits so that x + w cannot overflow. x = -2 with w = 5 fills
    // columns 0 to 2, and a negative w leaves nothing to fill.
    KoInt64 x1 = std::min<KoInt64>(static_cast<KoInt64>(x) + w, width);
    KoInt64 y1 = std::min<KoInt64>(static_cast<KoInt64>(y) + h, height);
    if (x1 > x0)
        for (KoInt64 r = y0; r < y1; r++) std::fill_n(rows[r] + x0, x1 - x0, argb);
}

void KoPixelBlock::Draw(KoShape* shape) {
    if (!shape || !shape->IsVisible() || !shape->GetArea()) return;
    KoPointCollection* points = shape->GetPoints();
    KoInt64 n = points->Count();
    if (n == 0) return;
    // The points are read straight from the collection's memory: 8-byte items that start 8 bytes
    // after its pointer, x in the low half and y in the high half. A change of that layout has to
    // be followed here and for the colours below.
    const KoByte* list = reinterpret_cast<const KoByte*>(points->GetPointer()) + 8;
    auto pointAt = [list](KoInt64 i) {
        KoUInt64 v;
        std::memcpy(&v, list + 8 * i, 8);
        return v;
    };
    KoCollection* colors = shape->GetColors();
    if (colors->Count() == 0) {
        // Running backwards lets the first point in the list win where several share a pixel.
        for (KoInt64 i = n - 1; i >= 0; i--) {
            KoUInt64 p = pointAt(i);
            KoPixelBlock::SetPixel(Low(p), High(p), color);
        }
        return;
    }
    // Must come before the colour pointer is taken, as padding may change the list. The loop below
    // reads one colour for each point index.
    shape->PadColorsForDrawing();
    const KoByte* shades = reinterpret_cast<const KoByte*>(colors->GetPointer()) + 8;
    bool padded = shape->IsPadded();
    for (KoInt64 i = n - 1; i >= 0; i--) {
        KoUInt64 p = pointAt(i), c;
        std::memcpy(&c, shades + 8 * i, 8);
        auto argb = static_cast<KoUInt32>(c);
        // Only in a padded list does NoColor stand for the current colour; otherwise the value is
        // painted as it is.
        if (padded && argb == KoShape::NoColor) argb = color;
        KoPixelBlock::SetPixel(Low(p), High(p), argb);
    }
}

void KoPixelBlock::Bright() {
    for (KoInt32 y = 0; y < height; y++) {
        for (KoInt32 x = 0; x < width; x++) {
            KoUInt32 p = KoPixelBlock::GetPixel(x, y);
            // The bytes wrap instead of stopping at 255, so light ones turn dark: 0xFFC80A00
            // becomes 0xFF2C6E64, red going from 200 to 44.
            KoUInt32 b = (p + 100) & 0xFF, g = ((p >> 8) + 100) & 0xFF,
                     r = ((p >> 16) + 100) & 0xFF;
            KoPixelBlock::SetPixel(x, y, (p & 0xFF000000) | (r << 16) | (g << 8) | b);
        }
    }
}

// Works in place and moves the four neighbours towards each centre, not the centre itself, so
// later centres see changed values and the scan order matters. With threshold 20 and step 5, a
// centre of 100 turns a neighbour of 150 into 145 and one of 60 into 65. Blocks under 3 pixels on
// a side stay unchanged.
void KoPixelBlock::Smooth(KoUInt32 threshold, KoUInt8 step) {
    const KoInt64 t = threshold, s = step;
    for (KoInt32 y = 1; y < height - 1; y++) {
        for (KoInt32 x = 1; x < width - 1; x++) {
            KoByte* centre = reinterpret_cast<KoByte*>(&rows[y][x]);
            KoByte* around[4] = {reinterpret_cast<KoByte*>(&rows[y][x - 1]),
                                 reinterpret_cast<KoByte*>(&rows[y][x + 1]),
                                 reinterpret_cast<KoByte*>(&rows[y - 1][x]),
                                 reinterpret_cast<KoByte*>(&rows[y + 1][x])};
            for (KoByte* n : around) {
                for (int k = 0; k < 3; k++) {  // blue, green, red
                    KoInt64 nv = n[k], cv = centre[k];
                    if (nv - cv >= -t && nv - cv <= t) continue;
                    // The limits keep the byte from wrapping: with step 5, a value of 250 or more
                    // is not raised and one of 5 or less is not lowered.
                    if (nv <= cv && nv < 255 - s)
                        n[k] = static_cast<KoByte>(nv + s);
                    else if (nv > cv && nv > s)
                        n[k] = static_cast<KoByte>(nv - s);
                }
            }
        }
    }
}

// Callers guarantee that n is above 0, without which the loops would not advance, and that the
// area lies inside the block.
void KoPixelBlock::MosaicArea(KoInt32 x, KoInt32 y, KoInt32 w, KoInt32 h, KoInt32 n) {
    for (KoInt64 top = y; top < static_cast<KoInt64>(y) + h; top += n) {
        for (KoInt64 left = x; left < static_cast<KoInt64>(x) + w; left += n) {
            // Cells at the block's edge are cut short: a width of 10 with n = 4 gives cells of 4,
            // 4 and 2 columns, each averaged over its own pixel count.
            KoInt64 bottom = std::min<KoInt64>(top + n, height);
            KoInt64 right = std::min<KoInt64>(left + n, width);
            KoUInt64 sum[4] = {0, 0, 0, 0};
            for (KoInt64 r = top; r < bottom; r++)
                for (KoInt64 c = left; c < right; c++)
                    for (int k = 0; k < 4; k++) sum[k] += (rows[r][c] >> (8 * k)) & 0xFF;
            KoUInt64 count = static_cast<KoUInt64>((bottom - top) * (right - left));
            if (count == 0) continue;
            KoUInt32 average = 0;
            for (int k = 0; k < 4; k++) average |= static_cast<KoUInt32>(sum[k] / count) << (8 * k);
            for (KoInt64 r = top; r < bottom; r++)
                for (KoInt64 c = left; c < right; c++) rows[r][c] = average;
        }
    }
}

void KoPixelBlock::Mosaic(KoInt32 n) {
    if (n > 0 && n <= width && n <= height) MosaicArea(0, 0, width, height, n);
}

void KoPixelBlock::Mosaic(KoRectangle* r, KoInt32 n) {
    if (!r) return;
    KoInt64 x = r->GetX(), y = r->GetY(), w = r->GetWidth(), h = r->GetHeight();
    // A rectangle that is partly outside is refused whole, not cut as in Fill or Copy. The 64-bit
    // values keep x + w from overflowing.
    if (n <= 0 || n > w || n > h || x < 0 || y < 0 || x + w > width || y + h > height) return;
    MosaicArea(r->GetX(), r->GetY(), r->GetWidth(), r->GetHeight(), n);
}

// Copies and pastes ----------------------------------------------------------------------

KoInt64 KoPixelBlock::Blit(const KoUInt32* source, KoInt32 sw, KoInt32 sh, KoInt64 sx, KoInt64 sy,
                           KoInt64 dx, KoInt64 dy, KoInt64 w, KoInt64 h, bool opaque) {
    if (!source) return 0;
    // Cut the area where either side starts before its buffer, moving both offsets alike.
    KoInt64 shiftX = std::max<KoInt64>({0, -dx, -sx}), shiftY = std::max<KoInt64>({0, -dy, -sy});
    // Example: a source 10 wide pasted at dx = -3 has shiftX = 3, which gives dx = 0, sx = 3 and w
    // = 7, so source column 3 lands in column 0.
    dx += shiftX;
    sx += shiftX;
    w -= shiftX;
    dy += shiftY;
    sy += shiftY;
    h -= shiftY;
    // Both offsets are now 0 or more, so only the right and bottom ends are left to cut. An empty
    // rest returns before `rows` is used, which may be null.
    w = std::min({w, width - dx, sw - sx});
    h = std::min({h, height - dy, sh - sy});
    if (w <= 0 || h <= 0) return 0;
    for (KoInt64 r = 0; r < h; r++) {
        const KoUInt32* from = source + (sy + r) * sw + sx;
        KoUInt32* to = rows[dy + r] + dx;
        if (opaque) {
            // Source and target rows can overlap when a block is pasted onto itself, which memcpy
            // does not allow.
            std::memmove(to, from, static_cast<size_t>(w) * 4);
        } else {
            BlendRow(from, to, w);
        }
    }
    return w * h * 4;
}

// A negative w or h throws in the constructor. Copy(-2, 0, 4, 4) leaves columns 0 and 1 at 0 and
// puts this block's columns 0 and 1 into 2 and 3.
KoPixelBlock* KoPixelBlock::Copy(KoInt32 x, KoInt32 y, KoInt32 w, KoInt32 h) {
    auto* copy = new KoPixelBlock(w, h);
    copy->Blit(pixels, width, height, x, y, 0, 0, w, h, true);
    return copy;
}

KoPixelBlock* KoPixelBlock::Copy(KoRectangle* r) {
    if (!r) return nullptr;
    return Copy(r->GetX(), r->GetY(), r->GetWidth(), r->GetHeight());
}

// The caller must make sure that the buffer holds width x height pixels of size s, rows packed
// without gaps; only the pointers and the sign of the sides are tested. r gives the position on
// both sides.
bool KoPixelBlock::Paste(KoRectangle* r, KoSize* s, void* sourcePixels, bool opaque) {
    if (!r || !s || !sourcePixels) return false;
    KoInt32 sw = s->GetWidth(), sh = s->GetHeight();
    if (sw <= 0 || sh <= 0) return false;
    return Blit(static_cast<const KoUInt32*>(sourcePixels), sw, sh, r->GetX(), r->GetY(), r->GetX(),
                r->GetY(), r->GetWidth(), r->GetHeight(), opaque) > 0;
}

bool KoPixelBlock::Paste(KoInt32 x, KoInt32 y, KoPixelBlock* source, bool opaque) {
    if (!source) return false;
    return Blit(source->pixels, source->width, source->height, 0, 0, x, y, source->width,
                source->height, opaque) > 0;
}

KoPixelBlock* KoPixelBlock::Thumbnail(KoInt32 w, KoInt32 h) {
    auto* thumb = new KoPixelBlock(w, h);
    Resize(rows, width, height, thumb->rows, w, h);
    return thumb;
}

KoPixelBlock* KoPixelBlock::FlipVertical() {
    auto* flipped = new KoPixelBlock(width, height);
    // The width test keeps the loop off the row tables, which a block without columns does not
    // have.
    for (KoInt32 r = 0; width > 0 && r < height; r++)
        std::memcpy(flipped->rows[r], rows[height - 1 - r], static_cast<size_t>(width) * 4);
    return flipped;
}

void KoPixelBlock::SetAlpha(KoUInt8 a) {
    KoInt64 n = GetDataSize() / 4;
    for (KoInt64 i = 0; i < n; i++)
        pixels[i] = (pixels[i] & 0x00FFFFFF) | (static_cast<KoUInt32>(a) << 24);
}

void KoPixelBlock::SetColorToAlpha(KoUInt32 mask) {
    int shift = mask == 0x00FF0000 ? 16 : mask == 0x0000FF00 ? 8 : mask == 0x000000FF ? 0 : -1;
    if (shift < 0) return;
    KoInt64 n = GetDataSize() / 4;
    for (KoInt64 i = 0; i < n; i++) {
        // Inverts the chosen byte: with mask 0x000000FF, 0xFF2040F0 becomes 0x0F2040F0, since 255
        // - 240 = 15.
        KoUInt32 alpha = 255 - ((pixels[i] >> shift) & 0xFF);
        pixels[i] = (pixels[i] & 0x00FFFFFF) | (alpha << 24);
    }
}

// Rotation -------------------------------------------------------------------------------

KoPixelBlock* KoPixelBlock::Rotated(float degrees) {
    // The choice of case drops the fraction: 90.7 turns by exactly 90, 0.5 gives a plain copy and
    // -90 counts as 270. Other angles keep their fraction in the computation below.
    KoInt32 a = TruncToInt(degrees) % 360;
    if (a < 0) a += 360;
    const KoInt32 W = width, H = height;
    if (a == 0) return new KoPixelBlock(this);
    if (a == 90 || a == 270) {
        // The sides swap. For 90 the source's last column, read downwards, becomes the top row;
        // for 270 it is the first column, read upwards.
        auto* t = new KoPixelBlock(H, W);
        for (KoInt32 r = 0; r < W; r++)
            for (KoInt32 c = 0; c < H; c++)
                t->rows[r][c] = a == 90 ? rows[c][W - 1 - r] : rows[H - 1 - c][r];
        return t;
    }
    if (a == 180) {
        auto* t = new KoPixelBlock(W, H);
        KoInt64 n = static_cast<KoInt64>(W) * H;
        // Reversing the whole pixel run mirrors rows and columns at once, which is a half turn.
        for (KoInt64 k = 0; k < n; k++) t->pixels[k] = pixels[n - 1 - k];
        return t;
    }
    float p = (90.0f - degrees) * 0.017453292f, q = degrees * 0.017453292f;
    float sp = std::fabs(KoMath::Sin(p)), sq = std::fabs(KoMath::Sin(q));
    // The target is the box around the turned block; sp is the absolute cosine of the angle. 100 x
    // 50 at 30 degrees gives 86.6 + 25 = 111 columns and 43.3 + 50 = 93 rows.
    KoInt32 tw = TruncToInt(static_cast<float>(W) * sp + static_cast<float>(H) * sq);
    KoInt32 th = TruncToInt(static_cast<float>(H) * sp + static_cast<float>(W) * sq);
    auto* t = new KoPixelBlock(std::max(tw, 0), std::max(th, 0));
    tw = t->width;
    th = t->height;
    const KoInt32 cx = tw >> 1, cy = th >> 1;
    const double k = 0.017453291681077746;
    for (KoInt32 j = 0; j < th; j++) {
        for (KoInt32 i = 0; i < tw; i++) {
            double dx = i - cx, dy = j - cy;
            double d = std::sqrt(dx * dx + dy * dy);
            if (d == 0) continue;
            double tt = std::asin(dy / d) * 57.29578226691561 + static_cast<double>(degrees);
            double row, col;
            KoInt32 targetRow;
            // asin yields only -90 to 90 degrees, the right half of the circle. A pixel on the
            // left is handled as the opposite of one on the right: both source offsets are negated
            // and the result goes to the mirrored row.
            if (i < cx) {
                row = std::sin(-tt * k) * d + (H >> 1);
                col = -std::cos(tt * k) * d + (W >> 1);
                targetRow = th - 1 - j;
            } else {
                row = std::sin(tt * k) * d + (H >> 1);
                col = std::cos(tt * k) * d + (W >> 1);
                targetRow = j;
            }
            // Tested before the casts, which would turn -0.5 into a valid index 0. Target pixels
            // that map outside the source stay 0.
            if (col >= 0 && col < W && row >= 0 && row < H)
                t->rows[targetRow][i] = rows[static_cast<KoInt32>(row)][static_cast<KoInt32>(col)];
        }
    }
    return t;
}

KoPixelBlock* KoPixelBlock::Rotate(float degrees) { return Rotated(degrees); }

void KoPixelBlock::RotateThis(float degrees) {
    // Rotated reads the whole source, so the result is built apart and then copied in. The block
    // takes the new size, and repeated slanted turns can therefore make it grow.
    KoPixelBlock* t = Rotated(degrees);
    Set(t);
    delete t;
}

KoPixelBlock* KoPixelBlock::FrostedEffect(KoInt32 minRadius, KoInt32 maxRadius, KoInt32 samples) {
    if (minRadius > maxRadius || samples < 1)
        throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
    // Written to a separate block because each pixel samples neighbours that must still be
    // unchanged.
    auto* target = new KoPixelBlock(width, height);
    KoRandom random(0);
    for (KoInt32 y = 0; y < height; y++) {
        for (KoInt32 x = 0; x < width; x++) {
            KoUInt64 alpha = 0, blue = 0, green = 0, red = 0;
            for (KoInt32 k = 0; k < samples; k++) {
                // Each sample draws the radius first and the angle second; changing the order or
                // number of draws changes the picture.
                auto r = static_cast<float>(random.NextKoInt32(minRadius, maxRadius));
                float angle = static_cast<float>(random.NextKoInt32(0, 360)) * 0.017453292f;
                KoInt32 row = TruncToInt(static_cast<float>(y) + KoMath::Sin(angle) * r);
                KoInt32 col = TruncToInt(static_cast<float>(x) + KoMath::Cos(angle) * r);
                // Samples beyond the edge take the nearest border pixel.
                KoUInt32 p = rows[std::clamp(row, 0, height - 1)][std::clamp(col, 0, width - 1)];
                KoUInt64 a = p >> 24;
                alpha += a;
                // Weighing by alpha keeps transparent samples from darkening the colour: one
                // opaque red and one 0x00000000 sample give 0x7FFF0000.
                blue += (p & 0xFF) * a;
                green += ((p >> 8) & 0xFF) * a;
                red += ((p >> 16) & 0xFF) * a;
            }
            // With only transparent samples there is no weight to divide by, and the pixel stays
            // 0.
            if (alpha == 0) continue;
            target->rows[y][x] =
                static_cast<KoUInt32>(alpha / static_cast<KoUInt64>(samples)) << 24 |
                static_cast<KoUInt32>(red / alpha) << 16 |
                static_cast<KoUInt32>(green / alpha) << 8 | static_cast<KoUInt32>(blue / alpha);
        }
    }
    return target;
}
