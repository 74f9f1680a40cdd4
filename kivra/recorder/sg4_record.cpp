/*
 * Stores six-channel sample frames in a chain of byte blocks and draws them as curves. WriteData
 * appends through CopyIn and moves both the size and the end of the selected range; reading,
 * channel swapping and drawing fetch frames through CopyOut. The offset setters keep the range on
 * whole frames, with start <= end <= size.
 */
#include "kivra/recorder/sg4_record.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "kivra/recorder/ko_paint.h"
#include "korva/core/ko_string.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_histogram.h"

namespace {

// A record holds whole frames in at most 95 MiB.
constexpr KoInt64 CapacityBytes = 95 * 0x100000 / SG4_Record::FrameBytes * SG4_Record::FrameBytes;
// Not a multiple of a 12-byte frame, so a frame can straddle two blocks; CopyIn and CopyOut split
// it.
constexpr KoInt64 BlockSize = 0x10000;
constexpr KoUInt32 ChannelColors[SG4_Record::Channels] = {0xFFFFE400, 0xFF00B4FF, 0xFF5793F3,
                                                          0xFFFFAD18, 0xFF00FCFF, 0xFF4E2D80};

void PutSample(KoByte* p, KoUInt16 v) {
    p[0] = static_cast<KoByte>(v);
    p[1] = static_cast<KoByte>(v >> 8);
}

KoUInt16 Sample(const KoByte* p) { return static_cast<KoUInt16>(p[0] | (p[1] << 8)); }

// The lower bound is applied last, so it wins if lo is above hi.
KoInt32 Clamp(KoInt64 v, KoInt64 lo, KoInt64 hi) {
    if (v > hi) v = hi;
    if (v < lo) v = lo;
    return static_cast<KoInt32>(v);
}

}  // namespace

// Blocks are made as frames reach them and each grows with what is written, so a short
// record holds little more than its frames.
struct SG4_Record::Frames {
    std::vector<std::vector<KoByte>> blocks;
};

SG4_Record::SG4_Record() : name(new KoString()), data(new Frames()) {}

SG4_Record::~SG4_Record() {
    delete name;
    delete data;
}

KoInt32 SG4_Record::Capacity() { return static_cast<KoInt32>(CapacityBytes); }

// Each turn handles the part inside one block: 12 bytes at offset 65532 become 4 at the end of
// block 0 and 8 at the start of block 1.
void SG4_Record::CopyIn(KoInt64 offset, const KoByte* src, KoInt64 n) {
    while (n > 0) {
        const auto b = static_cast<std::size_t>(offset / BlockSize);
        const KoInt64 in = offset % BlockSize;
        const KoInt64 k = std::min(n, BlockSize - in);
        if (data->blocks.size() <= b) data->blocks.resize(b + 1);
        std::vector<KoByte>& block = data->blocks[b];
        const auto need = static_cast<std::size_t>(in + k);
        if (block.size() < need) {
            // Doubling, but never past the block: a full block holds no slack.
            if (block.capacity() < need)
                block.reserve(std::min(static_cast<std::size_t>(BlockSize),
                                       std::max(need, 2 * block.capacity())));
            block.resize(need);
        }
        std::memcpy(block.data() + in, src, static_cast<std::size_t>(k));
        offset += k;
        src += k;
        n -= k;
    }
}

void SG4_Record::CopyOut(KoInt64 offset, KoByte* dst, KoInt64 n) const {
    while (n > 0) {
        const auto b = static_cast<std::size_t>(offset / BlockSize);
        const KoInt64 in = offset % BlockSize;
        const KoInt64 k = std::min(n, BlockSize - in);
        KoInt64 have = 0;
        if (b < data->blocks.size()) {
            const std::vector<KoByte>& block = data->blocks[b];
            // The difference is negative when the block ends before this position and can exceed k
            // when it reaches further, hence both bounds. What the block does not hold is zeroed
            // below.
            have = std::clamp(static_cast<KoInt64>(block.size()) - in, KoInt64{0}, k);
            if (have > 0) std::memcpy(dst, block.data() + in, static_cast<std::size_t>(have));
        }
        std::memset(dst + have, 0, static_cast<std::size_t>(k - have));
        offset += k;
        dst += k;
        n -= k;
    }
}

bool SG4_Record::WriteData(KoUInt16 a, KoUInt16 b, KoUInt16 c, KoUInt16 d, KoUInt16 e, KoUInt16 f) {
    const KoInt32 at = size;
    if (at > Capacity() - FrameBytes) return false;
    KoByte frame[FrameBytes];
    const KoUInt16 samples[Channels] = {a, b, c, d, e, f};
    for (int i = 0; i < Channels; i++) PutSample(frame + 2 * i, samples[i]);
    CopyIn(at, frame, FrameBytes);
    // Moved only after the bytes are stored, so the bound check in ReadData does not admit a frame
    // that is not there yet.
    size = at + FrameBytes;
    // Each new frame pulls the range end to the end of the record, replacing an earlier
    // SetOffsetEnd.
    offsetEnd = at + FrameBytes;
    return true;
}

bool SG4_Record::ReadData(KoInt32 offset, KoUInt16* a, KoUInt16* b, KoUInt16* c, KoUInt16* d,
                          KoUInt16* e, KoUInt16* f) {
    // Added in 64 bits so that an offset near INT32_MAX cannot wrap past the check. On false the
    // outputs stay untouched.
    if (offset < 0 || static_cast<KoInt64>(offset) + FrameBytes > size) return false;
    KoByte frame[FrameBytes];
    CopyOut(offset, frame, FrameBytes);
    KoUInt16* out[Channels] = {a, b, c, d, e, f};
    for (int i = 0; i < Channels; i++)
        if (out[i]) *out[i] = Sample(frame + 2 * i);
    return true;
}

// Rounds down to a frame start, so with 12-byte frames 30 becomes 24, then caps at the range end.
// To move the whole range forward, set the end first.
void SG4_Record::SetOffsetStart(KoInt32 s) {
    KoInt64 v = s < 0 ? 0 : s - s % FrameBytes;
    if (v > offsetEnd) v = offsetEnd;
    offsetStart = Clamp(v, 0, v);
}

void SG4_Record::SetOffsetEnd(KoInt32 e) {
    // In 64 bits: rounding INT32_MAX up would overflow.
    KoInt64 v = e;
    // A positive remainder rounds up, so with 12-byte frames 25 becomes 36; a negative value moves
    // towards zero, so -5 becomes 0.
    KoInt64 r = v % FrameBytes;
    if (r > 0) v += FrameBytes - r;
    if (r < 0) v -= r;
    if (v > size.load()) v = size.load();
    // An end before the start is set to the start, which leaves an empty range.
    offsetEnd = Clamp(v, offsetStart, v < offsetStart ? offsetStart : v);
}

void SG4_Record::SetTriggerSignal(char channel, bool l1, bool l2, bool l3, bool l4, bool l5,
                                  bool keepPlaying, bool retrigger) {
    // Bits 0 to 2 hold the channel, 3 to 7 the flags l1 to l5, 8 keepPlaying and 9 retrigger.
    // Channel '2' with l1 and retrigger gives 2 + 8 + 512 = 522; the getter adds 0x30 to return
    // the digit '2'.
    triggerSignal = static_cast<KoUInt16>((channel & 7) | l1 << 3 | l2 << 4 | l3 << 5 | l4 << 6 |
                                          l5 << 7 | keepPlaying << 8 | retrigger << 9);
}

void SG4_Record::GetTriggerSignal(char* channel, bool* l1, bool* l2, bool* l3, bool* l4, bool* l5,
                                  bool* keepPlaying, bool* retrigger) {
    if (channel) *channel = static_cast<char>(0x30 + (triggerSignal & 7));
    bool* flags[] = {l1, l2, l3, l4, l5, keepPlaying, retrigger};
    for (int i = 0; i < 7; i++)
        if (flags[i]) *flags[i] = (triggerSignal >> (3 + i)) & 1;
}

void SG4_Record::ReadChMapping(KoUInt8* dst, KoInt32 n) {
    if (!dst || n < 0) return;
    for (KoInt32 i = 0; i < n && i < Channels; i++) dst[i] = channelMapping[i];
}

void SG4_Record::WriteChMapping(const KoUInt8* src, KoInt32 n) {
    if (!src || n < 0) return;
    for (KoInt32 i = 0; i < n && i < Channels; i++) channelMapping[i] = src[i];
}

// Swaps the two mapping entries and the two samples of each stored frame together, so that mapping
// and data keep matching. The arguments are positions from 0, and one out of range changes
// nothing.
void SG4_Record::ChMappingChange(KoUInt8 a, KoUInt8 b) {
    if (a >= Channels || b >= Channels) return;
    KoUInt8 t = channelMapping[a];
    channelMapping[a] = channelMapping[b];
    channelMapping[b] = t;
    for (KoInt64 at = 0; at + FrameBytes <= size; at += FrameBytes) {
        KoByte frame[FrameBytes];
        CopyOut(at, frame, FrameBytes);
        for (int k = 0; k < 2; k++) {
            KoByte v = frame[2 * a + k];
            frame[2 * a + k] = frame[2 * b + k];
            frame[2 * b + k] = v;
        }
        CopyIn(at, frame, FrameBytes);
    }
}

// The layer stays in a unique_ptr until release, so an exception while drawing frees it. The
// caller gives the result back through Recycle.
KoGraphics* SG4_Record::ShowImage(KoInt32 w, KoInt32 h) {
    auto layer = std::make_unique<KoGraphics>(w, h);
    layer->Fill(0xFF000000u);
    const KoInt32 ox = h / 5, oy = h - h / 5;
    KoHistogram chart(layer.get(), ox, oy);
    std::unique_ptr<KoPaint> paints[Channels];
    for (int i = 0; i < Channels; i++)
        paints[i] = std::make_unique<KoPaint>(layer.get(), ChannelColors[i]);
    chart.Scale();
    chart.Grid();

    // A margin of h / 5 is left on both sides: 800 by 500 gives 600 columns for curves.
    const KoInt64 plot = static_cast<KoInt64>(w) - static_cast<KoInt64>(h / 5) * 2;
    if (plot <= 0) return layer.release();  // no room for curves
    const KoInt64 bytes = size;
    const KoInt64 frames = bytes / FrameBytes;
    // Adds one whenever there are more frames than columns, so the curves cannot run past the
    // plot: 1500 frames on 600 columns make 3 per column and use 500.
    KoInt64 perColumn = frames / plot + (frames > plot ? 1 : 0);
    if (perColumn < 1) perColumn = 1;
    // Full scale spans three fifths of the height: with h = 500 the base line is at 400 and a
    // sample of 65535 lands near 100.
    const float k = static_cast<float>(h / 5) * 3.0f / 65535.0f;
    auto y = [&](KoUInt16 v) {
        float fy = static_cast<float>(oy) - static_cast<float>(v) * k;
        return static_cast<KoInt32>(fy);
    };

    KoInt32 x = ox, startColumn = 0, endColumn = 0;
    KoUInt16 previous[Channels] = {};
    for (KoInt64 at = 0; at < bytes;) {
        // Each column shows the highest sample of its frames, so a short peak survives the
        // compression.
        KoUInt16 maxima[Channels] = {};
        for (KoInt64 j = 0; j < perColumn && at < bytes; j++) {
            if (at == offsetStart) startColumn = x;
            KoUInt16 s[Channels] = {};
            ReadData(static_cast<KoInt32>(at), &s[0], &s[1], &s[2], &s[3], &s[4], &s[5]);
            for (int c = 0; c < Channels; c++)
                if (s[c] > maxima[c]) maxima[c] = s[c];
            at += FrameBytes;
            // Tested after the step because offsetEnd is the first byte behind the range. Exact
            // equality works since the setters keep whole frames.
            if (at == offsetEnd) endColumn = x + 1;
        }
        x++;
        // Skips the line when the first column held a single frame, as previous is still all zero
        // then. With more frames per column the first line rises from the base line.
        if (at > FrameBytes)
            for (int c = 0; c < Channels; c++)
                paints[c]->DrawLine(x - 1, y(previous[c]), x, y(maxima[c]));
        for (int c = 0; c < Channels; c++) previous[c] = maxima[c];
    }
    // The range markers come last, so they lie over the curves.
    layer->SetColor(0xFFFFFFFF);
    layer->DrawLine(startColumn, oy, startColumn, h / 5);
    layer->DrawLine(endColumn, oy, endColumn, h / 5);
    return layer.release();
}

void SG4_Record::Recycle(KoGraphics** layer) {
    if (!layer || !*layer) return;
    delete *layer;
    *layer = nullptr;
}
