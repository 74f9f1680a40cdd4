#pragma once
// The raster: width x height 32-bit ARGB pixels (0xAARRGGBB; in memory blue, green, red,
// alpha), rows from the top down, reached through a row table at the start of the
// buffer. A block without columns has no table (its rows hold nothing), so its height
// costs no memory. It paints shapes, fills and copies areas, pastes other pixels with or
// without alpha blending, and offers a few effects.
//
// Areas are cut to the block: an area that starts left of or above the block, or reaches
// past it, keeps only its part inside, and a paste takes the matching part of its source.
// Sizes are checked: a negative size, or one whose pixels would take more than 2 GiB,
// throws ArgumentOutOfRange.
//
// Blending mixes each colour byte as (a x (s - d) + 256 x d) >> 8 and alpha as
// a + (((255 - a) x da) >> 8), with a the source alpha.

#include "korva/core/ko_data.h"

class KoRectangle;
class KoShape;
class KoSize;
class KoString;

class KORVA_API KoPixelBlock : public KoData {
public:
    static const KoInt64 Type;  // 0x81ffff3

    KoPixelBlock();                               // 0 x 0
    KoPixelBlock(KoInt32 width, KoInt32 height);  // every pixel 0x00000000
    explicit KoPixelBlock(KoPixelBlock* other);
    ~KoPixelBlock() override;
    KoPixelBlock(const KoPixelBlock&) = delete;
    KoPixelBlock& operator=(const KoPixelBlock&) = delete;

    KoInt64 GetType() const override;
    KoInt32 GetWidth() const { return width; }
    KoInt32 GetHeight() const { return height; }
    KoSize* GetSize() const { return size; }     // owned
    void* GetPointer() const { return pixels; }  // the first pixel
    KoInt64 GetDataSize() const;                 // width x height x 4
    KoUInt32* GetRow(KoInt32 y) const { return rows ? rows[y] : pixels; }

    // The current colour paints SetPixel (x, y) and points without a colour of their own.
    void SetColor(KoUInt32 argb) { color = argb; }
    void SetColor(KoUInt8 r, KoUInt8 g, KoUInt8 b);
    KoUInt32 GetColor() const { return color; }

    // Other's size and a copy of its pixels.
    void Set(KoPixelBlock* other);
    // Scales the pixels to the new size (nearest neighbour); the same size does nothing.
    void NewSize(KoInt32 width, KoInt32 height);

    // Blocks and buffers handed out by this class; null asserts false.
    static void Recycle(KoPixelBlock** block);
    static void Recycle(KoData** data);

    // Pixels outside the block are ignored (set) or read as 0.
    void Clear() override;
    virtual void SetPixel(KoInt32 x, KoInt32 y, KoUInt32 argb);
    virtual void SetPixel(KoInt32 x, KoInt32 y);
    virtual KoUInt32 GetPixel(KoInt32 x, KoInt32 y);
    virtual void Fill(KoUInt32 argb);
    virtual void Fill(KoInt32 x, KoInt32 y, KoInt32 w, KoInt32 h, KoUInt32 argb);
    // Paints a visible shape's points, the last first, skipping those outside the block;
    // colours by the shape's colour rules, written unblended.
    virtual void Draw(KoShape* shape);
    // +100 to blue, green and red, each modulo 256.
    virtual void Bright();
    virtual void Smooth(KoUInt32 threshold, KoUInt8 step);
    // Averages of n x n cells; outside their ranges they do nothing.
    virtual void Mosaic(KoRectangle* r, KoInt32 n);
    virtual void Mosaic(KoInt32 n);
    // New blocks holding an area (parts outside this block stay 0); free with Recycle.
    virtual KoPixelBlock* Copy(KoInt32 x, KoInt32 y, KoInt32 w, KoInt32 h);
    virtual KoPixelBlock* Copy(KoRectangle* r);
    // The area r of a source buffer of size s (laid out like this block) to the same area
    // here. True when at least one pixel was written.
    virtual bool Paste(KoRectangle* r, KoSize* s, void* sourcePixels, bool opaque);
    // The whole source with its top-left corner at (x, y).
    virtual bool Paste(KoInt32 x, KoInt32 y, KoPixelBlock* source, bool opaque);
    virtual KoPixelBlock* Thumbnail(KoInt32 w, KoInt32 h);
    // Frosted glass from a random source seeded with 0: the same on every run. Each pixel
    // is the alpha-weighted average of `samples` pixels at random distances and angles.
    // minRadius > maxRadius or samples < 1 throws ArgumentOutOfRange.
    virtual KoPixelBlock* FrostedEffect(KoInt32 minRadius, KoInt32 maxRadius, KoInt32 samples);
    // Quarter turns are exact (90: counter-clockwise on the screen); other angles map each
    // target pixel back into the source.
    virtual KoPixelBlock* Rotate(float degrees);
    virtual void RotateThis(float degrees);
    virtual KoPixelBlock* FlipVertical();

    void SetAlpha(KoUInt8 a);
    // For 0x00FF0000, 0x0000FF00 or 0x000000FF: alpha becomes 255 minus that byte. Other
    // masks do nothing.
    void SetColorToAlpha(KoUInt32 mask);

    // Files. The BMP writers write the standard 32-bit bottom-up layout with a 40-byte
    // information header; the raw form is seven 64-bit fields (format 0x08000100, three
    // reserved, width, height, pixel bytes) then the pixels top row first. The readers
    // take a file only when its sizes and offsets are sound ("BM", a width from 0, a height
    // (negative: rows top-down), 32 bits per pixel; for the raw form a width and height from
    // 0; in both the block's pixels inside the file and at most 2 GiB): otherwise
    // KoException WrongFormat. The file of an empty block reads back as an empty block. A
    // raw file's pixels are at most its stated byte count; the rest stay 0.
    //
    // The writers create the file: an existing one gives KoIOException
    // FileExistsCreateFailed, a path over 255 characters PathIsTooLong. The readers give
    // FileNotFound for a missing file, and OperationFailed at once for what is no regular
    // file (a FIFO). New blocks belong to the caller (Recycle).
    KoData* ToFileBitmap();  // a new buffer with the whole BMP file; free with Recycle
    KoInt32 ToFileBitmap(KoString* path);  // the bytes written
    static KoPixelBlock* FromFileBitmap32(KoString* path);
    static KoPixelBlock* FromBitmap32(const KoByte* bytes, KoInt64 length);
    KoData* ToBin();  // a new buffer with the whole raw file; free with Recycle
    bool ToFileBin(KoString* path);
    static KoPixelBlock* FromFileBin(KoString* path);
    static KoPixelBlock* FromBin(const KoByte* bytes, KoInt64 length);

protected:
    // Copies w x h pixels from a source buffer at (sx, sy) to (dx, dy) here, both areas cut
    // to their buffers. The bytes covered.
    KoInt64 Blit(const KoUInt32* source, KoInt32 sw, KoInt32 sh, KoInt64 sx, KoInt64 sy, KoInt64 dx,
                 KoInt64 dy, KoInt64 w, KoInt64 h, bool opaque);
    // Replaces the buffer with one of the new size (pixels 0) and rebuilds the row table.
    void Allocate(KoInt32 width, KoInt32 height);

private:
    // Runs a constructor's filling step; a throw gives the size object back.
    template <class F>
    void Build(F&& fill);
    void Rebuild();
    void MosaicArea(KoInt32 x, KoInt32 y, KoInt32 w, KoInt32 h, KoInt32 n);
    // Rotates into a new block whose size the rotation decides.
    KoPixelBlock* Rotated(float degrees);

    KoUInt32** rows = nullptr;
    KoInt32 width = 0;
    KoInt32 height = 0;
    KoUInt32* pixels = nullptr;
    KoSize* size;
    KoUInt32 color = 0xFFFFFFFF;
};
