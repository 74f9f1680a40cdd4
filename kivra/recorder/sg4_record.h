#pragma once
// One recorded control signal of the SG4: frames of six 16-bit samples (channels A to F,
// little-endian, 12 bytes a frame, one frame every 20 ms), a name, the trigger signal that
// tells the device when to play it, the part to play (offset start to offset end, whole
// frames) and the mapping of the recorded channels to device channels.
//
// Trigger signal bits: 0-2 the trigger channel, 3-7 one level flag per fifth of the
// channel's range (bit 3 the lowest), 8 keep playing to the end once started, 9 start
// again when triggered after finishing.
//
// The frames live in memory, in blocks of 64 KiB that grow only as far as they are written,
// up to about 95 MiB (some 46 hours at 50 frames a second). A frame that no longer fits is
// refused, never stored over older frames.
//
// A record is not locked: the recorder writes it under its own lock, and a host reads its
// frames only while it is not being recorded. The size alone may be read at any time.

#include <atomic>

#include "kivra/kivra_api.h"
#include "korva/core/ko_object.h"

class KoGraphics;
class KoString;
class SG4_Recorder;

class KIVRA_API SG4_Record : public KoObject {
public:
    static constexpr KoInt32 FrameBytes = 12;
    static constexpr KoInt32 Channels = 6;

    SG4_Record();
    ~SG4_Record() override;
    SG4_Record(const SG4_Record&) = delete;
    SG4_Record& operator=(const SG4_Record&) = delete;

    // Appends one frame and moves the offset end to the new size; false (nothing stored)
    // when the record is full.
    bool WriteData(KoUInt16 a, KoUInt16 b, KoUInt16 c, KoUInt16 d, KoUInt16 e, KoUInt16 f);
    // The frame at a byte offset; false (nothing read) unless a whole written frame lies
    // there. Null pointers are skipped.
    bool ReadData(KoInt32 offset, KoUInt16* a, KoUInt16* b, KoUInt16* c, KoUInt16* d, KoUInt16* e,
                  KoUInt16* f);

    KoString* GetName() const { return name; }  // owned
    KoInt32 GetSize() const { return size.load(); }
    KoInt32 GetOffsetStart() const { return offsetStart; }
    KoInt32 GetOffsetEnd() const { return offsetEnd; }
    // Start: down to whole frames, kept within 0 and the end. End: up to whole frames,
    // kept within the start and the size.
    void SetOffsetStart(KoInt32 s);
    void SetOffsetEnd(KoInt32 e);
    // The frames the record can hold at most, in bytes.
    static KoInt32 Capacity();

    KoUInt16 GetTriggerSignalWord() const { return triggerSignal; }
    // The channel as the ASCII digit "0" to "7" or the number 0 to 7 (its low 3 bits).
    void SetTriggerSignal(char channel, bool level1, bool level2, bool level3, bool level4,
                          bool level5, bool keepPlaying, bool retrigger);
    // The channel comes back as the ASCII digit. Null pointers are skipped.
    void GetTriggerSignal(char* channel, bool* level1, bool* level2, bool* level3, bool* level4,
                          bool* level5, bool* keepPlaying, bool* retrigger);

    // At most 6 bytes; a negative count copies nothing.
    void ReadChMapping(KoUInt8* dst, KoInt32 n);
    void WriteChMapping(const KoUInt8* src, KoInt32 n);
    // Swaps two channels (0 to 5) in the mapping and in every frame.
    void ChMappingChange(KoUInt8 a, KoUInt8 b);

    // A new W x H layer with the six channels drawn as curves over a scale and grid; the
    // caller gives it back with Recycle. Too narrow for a plot (W <= (H / 5) x 2): the
    // scale and grid only.
    KoGraphics* ShowImage(KoInt32 width, KoInt32 height);
    static void Recycle(KoGraphics** layer);

private:
    friend class SG4_Recorder;
    friend struct SG4_RecordAccess;

    struct Frames;
    // Copies frame bytes out of or into the blocks; unwritten bytes read as zero.
    void CopyOut(KoInt64 offset, KoByte* dst, KoInt64 n) const;
    void CopyIn(KoInt64 offset, const KoByte* src, KoInt64 n);

    KoString* name;
    Frames* data;
    std::atomic<KoInt32> size{0};
    KoInt32 offsetStart = 0;
    KoInt32 offsetEnd = 0;
    KoUInt16 triggerSignal = 0;
    KoUInt8 channelMapping[Channels] = {1, 2, 3, 4, 5, 6};
};
