#pragma once
// The image table of the simulated display: 3160 bytes of column bytes holding the
// dashboard's glyphs, icons and bitmaps, the same in every program that shows the
// dashboard. An image w dots wide and h high (h a multiple of 8) is stored page by page:
// the w bytes of its top page, then the w bytes of the next, and so on; bit 0 of a byte is
// the top row of its page.
//
// The pictures are drawn as text art in ssd1306_images.cpp and turned into these bytes by
// the compiler; a test pins the result.

#include "korva/core/ko_types.h"

namespace ssd1306 {

constexpr KoInt32 ImageTableSize = 3160;
// The built-in table (ImageTableSize bytes).
const KoByte* ImageTable();

// Where a picture sits in the table, and its size in dots.
struct Image {
    KoInt32 offset;
    KoInt32 width;
    KoInt32 height;
};

inline constexpr Image Vehicle{0, 17, 8};  // small vehicle silhouette
// 128 zero bytes: the source that erases up to 128 columns of one page.
inline constexpr Image Blank{20, 128, 8};
inline constexpr Image SadFace{180, 13, 8};
inline constexpr Image Cross{380, 6, 8};
inline constexpr Image MarkerLight{400, 15, 8};
inline constexpr Image HeadLamps{420, 10, 8};
inline constexpr Image BatteryPack{440, 9, 8};
inline constexpr Image Chip{450, 7, 8};
inline constexpr Image Motor{460, 11, 8};
// Four bars rising to the right; dropping the k leftmost columns (k even) leaves fewer.
inline constexpr Image SignalBars{490, 13, 8};
inline constexpr Image NoSignal{510, 13, 8};
inline constexpr Image Celsius{530, 9, 8};
inline constexpr Image BatteryUnknown{540, 17, 8};
inline constexpr Image Logo{560, 83, 24};
inline constexpr Image TemperatureFrame{810, 32, 40};
inline constexpr Image SteeringArc{1000, 46, 24};
inline constexpr Image ThrottleScale{1200, 7, 32};
inline constexpr Image Minus{1360, 6, 8};
inline constexpr Image Question{1540, 6, 8};
inline constexpr Image LetterB{2660, 10, 16};
inline constexpr Image LetterD{2700, 10, 16};
inline constexpr Image LetterN{2900, 10, 16};
inline constexpr Image LetterR{2980, 10, 16};

// Digit d (0 to 9).
constexpr Image Digit(KoInt32 d) { return {1390 + 10 * d, 6, 8}; }
// The throttle marker (a small box on the scale line) starting at row g (0 to 8) of its
// page, and for g 5 to 8 the part that spills into the next page (for 8 the same bytes as
// the marker at row 0).
constexpr Image ThrottleMarker(KoInt32 g) { return {221 + 7 * g, 7, 8}; }
constexpr Image ThrottleMarkerSpill(KoInt32 g) { return {165 + 7 * g, 7, 8}; }
// The steering marker (a ring five rows high) with its top at row k - 4 of the page
// (k 0 to 11): the parts of one ring at one height, taken page by page.
constexpr Image SteeringMarker(KoInt32 k) { return {300 + 5 * k, 5, 8}; }

}  // namespace ssd1306
