/*
 * Exercises a recorder that samples six joystick channels into frames of six 16-bit values, packs
 * its records into one byte package, and saves, loads, replays or transfers that package. Many
 * tests build records by hand without starting the recorder's threads, so frame values are known
 * exactly; timing tests start them and poll for the result. Controllers come from a fake source
 * that the fixture installs around each test. Device tests use a simulator and read back the calls
 * and the memory it saw. Files pass through a byte table, while the package and the device hold
 * plain bytes.
 */
#include "kivra/recorder/sg4_recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kivra/recorder/ko_joystick_source.h"
#include "kivra/recorder/sg4_record.h"
#include "kivra/recorder/sg4_record_package_internal.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_string.h"
#include "korva/services/ko_process.h"
#include "tests/kivra/recorder/sg4_fixture.h"
#include "tests/korva/services/file_test_support.h"
#include "tests/korva/services/other_user.h"

using namespace sg4test;
using namespace std::chrono_literals;
using Bytes = std::vector<KoByte>;
using Samples = std::vector<KoUInt16>;

namespace {

[[maybe_unused]] auto* const stopThreads = ::testing::AddGlobalTestEnvironment(new StopThreads());

// Controllers a test drives: names, positions, and a broken flag, read on the calling
// thread like the toolkit's scripted controllers.
class TestJoysticks : public KoJoystickSource {
public:
    // Axes are kept in the order x, y, z, v, u, r and start at 32767, the same value a recorder
    // writes for a channel that is switched off.
    struct Pad {
        std::string name;
        KoInt32 axes[6] = {32767, 32767, 32767, 32767, 32767, 32767};
        bool broken = false;
    };
    // Larger than the number of pads in these tests, so a caller that walks all ids also asks for
    // ones without a pad; the range checks below refuse those.
    KoInt32 GetNumDevs() override { return 16; }
    bool GetName(KoInt32 id, KoString* name) override {
        std::lock_guard<std::mutex> guard(lock);
        if (id < 0 || id >= static_cast<KoInt32>(pads.size()) || pads[id].broken) return false;
        name->Set(pads[id].name.c_str());
        return true;
    }
    bool GetPosition(KoInt32 id, KoInt32* x, KoInt32* y, KoInt32* z, KoInt32* v, KoInt32* u,
                     KoInt32* r) override {
        std::lock_guard<std::mutex> guard(lock);
        if (id < 0 || id >= static_cast<KoInt32>(pads.size()) || pads[id].broken) return false;
        // Copies all six positions under one lock, so a concurrent Set cannot produce a mix of old
        // and new axes. The output pointers must not be null.
        KoInt32* out[6] = {x, y, z, v, u, r};
        for (int i = 0; i < 6; i++) *out[i] = pads[id].axes[i];
        return true;
    }
    // Needs the id of an existing pad and at least six values; neither is checked.
    void Set(KoInt32 id, std::vector<KoInt32> axes) {
        std::lock_guard<std::mutex> guard(lock);
        for (int i = 0; i < 6; i++) pads[id].axes[i] = axes[i];
    }
    // Held by the reads and by Set, since a running recorder may sample while the test moves an
    // axis. Assigning pads directly does not take it and belongs before the recorder starts.
    std::mutex lock;
    std::vector<Pad> pads;
};

// Polls every 2 ms and returns as soon as the condition holds, so the 60 s limit costs time only
// when a test is about to fail.
template <class P>
bool WaitUntil(P pred) {
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(2ms))
        if (pred()) return true;
    return pred();
}

// Gives a path with nothing at it: whatever an earlier run left under the name is removed. mkfifo
// needs that, and so do checks that a file was not created.
std::string TempPath(const char* name) {
    const char* root = std::getenv("KORVA_TEST_TMP");
    std::filesystem::path dir = std::filesystem::path(root ? root : "/tmp") / "sg4_recorder";
    std::filesystem::create_directories(dir);
    std::filesystem::path p = dir / name;
    std::filesystem::remove(p);
    return p.string();
}

Bytes FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Reads one frame. The position is a byte offset, and a frame is six 16-bit values, 12 bytes, so
// the fifth frame is at 48.
Samples Frame(SG4_Record* r, KoInt32 at) {
    Samples s(6);
    r->ReadData(at, &s[0], &s[1], &s[2], &s[3], &s[4], &s[5]);
    return s;
}

// A copy, so later packing on the same recorder does not change the expected bytes.
Bytes PackageBytes(SG4_Recorder& rec) {
    auto* p = static_cast<const KoByte*>(rec.GetPackage()->GetPointer());
    return Bytes(p, p + rec.GetPackage()->GetSize());
}

// A recorder with records made by hand: name, trigger word and frames.
void AddRecord(SG4_Recorder& rec, const char* name, KoUInt16 trigger, int frames, KoUInt16 base) {
    // With no threads running, a start and a stop append a record without frames and leave it
    // selected. Callers do this before Start(), since a running recorder could sample a frame of
    // its own in between.
    rec.RecordStart();
    rec.RecordStop();
    SG4_Record* r = rec.GetRecord(rec.RecordCount() - 1);
    r->GetName()->Set(name);
    // Bits 0 to 2 of the word are a number, bits 3 to 9 single flags. 0x22 gives the number 2 and
    // the flag at bit 5; 0x213 gives 3 and the flags at bits 4 and 9.
    r->SetTriggerSignal(static_cast<char>(trigger & 7), trigger >> 3 & 1, trigger >> 4 & 1,
                        trigger >> 5 & 1, trigger >> 6 & 1, trigger >> 7 & 1, trigger >> 8 & 1,
                        trigger >> 9 & 1);
    for (int i = 0; i < frames; i++) {
        // Channel k, from 0 to 5, of frame i holds base + 10 * i + k, so a value tells where it
        // belongs: with base 1000, 1025 is the last channel of the third frame.
        auto v = static_cast<KoUInt16>(base + 10 * i);
        r->WriteData(v, v + 1, v + 2, v + 3, v + 4, v + 5);
    }
}

class SG4RecorderTest : public ::testing::Test {
protected:
    // This body runs after pads is built, and the destructor body before it is destroyed, so the
    // installed pointer stays valid. Recorders are locals of the test bodies and are gone before
    // the source is uninstalled.
    SG4RecorderTest() { KoJoystickSource::Install(&pads); }
    ~SG4RecorderTest() override { KoJoystickSource::Install(nullptr); }
    TestJoysticks pads;
};

TEST_F(SG4RecorderTest, SamplingDevicesAndReadings) {
    // Two of the four are listed: the match on the name ignores case, the second pad has another
    // name, and the last has a fitting one but cannot be read.
    pads.pads = {{"Microsoft SideWinder"}, {"Logitech Pad"}, {"micro pad"}, {"Micro", {}, true}};
    KoList<KoString>* list = SG4_Recorder::GetSamplingDeviceList();
    ASSERT_EQ(list->Count(), 2);
    EXPECT_TRUE(list->GetElement(0)->Equals("Microsoft SideWinder"));
    EXPECT_TRUE(list->GetElement(1)->Equals("micro pad"));
    SG4::Recycle(&list);
    EXPECT_EQ(list, nullptr);

    SG4_Recorder rec;
    KoUInt16 a = 1, b = 1;
    EXPECT_FALSE(rec.Sampling(&a, &b, nullptr, nullptr, nullptr, nullptr));  // none selected
    rec.SelectSampleDevice(0);
    // 70000 does not fit in 16 bits and keeps its low part: 70000 - 65536 = 4464.
    pads.Set(0, {0, 65535, 70000, 1, 2, 3});
    Samples s(6, 9);
    EXPECT_TRUE(rec.Sampling(&s[0], &s[1], &s[2], &s[3], &s[4], &s[5]));
    EXPECT_EQ(s, (Samples{0, 65535, 4464, 1, 2, 3}));  // cut to 16 bits
    // Pad 3 cannot be read: the call reports failure but still writes 0 over the earlier value.
    // Null outputs are accepted.
    rec.SelectSampleDevice(3);
    EXPECT_FALSE(rec.Sampling(&s[0], nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(s[0], 0);

    // Without a source the list is empty rather than null, so it is counted and recycled as usual.
    KoJoystickSource::Install(nullptr);
    list = SG4_Recorder::GetSamplingDeviceList();
    EXPECT_EQ(list->Count(), 0);
    SG4::Recycle(&list);
}

TEST_F(SG4RecorderTest, RecordsTheControllerEvery20Ms) {
    pads.pads = {{"Microsoft Pad"}};
    pads.Set(0, {100, 200, 300, 400, 500, 600});
    SG4_Recorder rec;
    rec.SelectSampleDevice(0);
    rec.EnableCHB(false);
    rec.EnableCHE(false);
    rec.Start();
    rec.RecordStart();
    EXPECT_EQ(rec.GetStatus(), SG4_Recorder::StatusRecoding);
    SG4_Record* r = rec.GetRecord(0);
    ASSERT_TRUE(WaitUntil([&] { return rec.GetRecord(0)->GetSize() >= 36; }));
    pads.Set(0, {7, 8, 9, 10, 11, 12});
    const KoInt32 before = r->GetSize();
    // Two more frames, not one: the first to arrive may have been sampled just before the change,
    // but the one after it must hold the new positions.
    ASSERT_TRUE(WaitUntil([&] { return rec.GetRecord(0)->GetSize() >= before + 24; }));
    rec.RecordStop();
    const KoInt32 size = r->GetSize();
    EXPECT_EQ(size % 12, 0);
    EXPECT_EQ(r->GetOffsetEnd(), size);
    // Channels B and E are switched off and carry 32767 instead of 200 and 500; the other four
    // pass through.
    EXPECT_EQ(Frame(r, 0), (Samples{100, 32767, 300, 400, 32767, 600}));
    EXPECT_EQ(Frame(r, size - 12), (Samples{7, 32767, 9, 10, 32767, 12}));
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(r->GetSize(), size);  // nothing after the stop
    EXPECT_EQ(rec.GetDroppedFrameCount(), 0);
    rec.Stop();
}

TEST_F(SG4RecorderTest, WithoutAControllerFramesAreZero) {
    SG4_Recorder rec;
    rec.EnableCHA(false);
    rec.Start();
    rec.RecordStart();
    ASSERT_TRUE(WaitUntil([&] { return rec.GetRecord(0)->GetSize() >= 24; }));
    rec.RecordStop();
    // The second frame, at byte 12. The switched-off channel has 32767 even here, while the other
    // five are 0 because no controller was selected.
    EXPECT_EQ(Frame(rec.GetRecord(0), 12), (Samples{32767, 0, 0, 0, 0, 0}));
}

TEST_F(SG4RecorderTest, ListAndSelection) {
    SG4_Recorder rec;
    AddRecord(rec, "a", 0, 1, 0);
    AddRecord(rec, "b", 0, 1, 0);
    AddRecord(rec, "c", 0, 1, 0);
    EXPECT_EQ(rec.GetSelectedRecordIndex(), 2);
    rec.SelectRecord(7);
    EXPECT_EQ(rec.GetSelectedRecordIndex(), 2);
    rec.SelectRecord(1);
    EXPECT_TRUE(rec.GetSelectedRecordName()->Equals("b"));
    KoString name("bee");
    rec.SetSelectedRecordName(&name);
    EXPECT_TRUE(rec.GetRecord(1)->GetName()->Equals("bee"));
    // Deleting moves the later records down, here c from index 2 to 1, and leaves no selection.
    // The selected name is then null, and so is a record past the end.
    rec.DeleteSelectedRecord();
    EXPECT_EQ(rec.RecordCount(), 2);
    EXPECT_EQ(rec.GetSelectedRecordIndex(), -1);
    EXPECT_EQ(rec.GetSelectedRecordName(), nullptr);
    EXPECT_TRUE(rec.GetRecord(1)->GetName()->Equals("c"));
    EXPECT_EQ(rec.GetRecord(2), nullptr);
    rec.Clear();
    EXPECT_EQ(rec.RecordCount(), 0);
}

TEST_F(SG4RecorderTest, PackingOneRecordAndRefusals) {
    SG4_Recorder rec;
    AddRecord(rec, "a", 0, 1, 0);
    AddRecord(rec, "bb", 0x22, 2, 50);
    AddRecord(rec, "c", 0, 3, 0);
    // Package head 8, one offset of 4, record head 12, two frames of 12 and two bytes of name make
    // 50. The number at byte 4 counts the records, the offset at byte 8 points to the first one,
    // and a record opens with its trigger word.
    EXPECT_EQ(rec.PackageRecords(1), 8 + 4 + 12 + 24 + 2);
    Bytes p = PackageBytes(rec);
    EXPECT_EQ(p[4], 1);
    EXPECT_EQ(p[8], 12);
    EXPECT_EQ(p[12], 0x22);
    // Valid indices are 0 to 2, and -1 packs all records; the nearest values outside are refused.
    EXPECT_EQ(ThrownCode([&] { rec.PackageRecords(3); }), KoExceptionCode::ArgumentOutOfRange);
    EXPECT_EQ(ThrownCode([&] { rec.PackageRecords(-2); }), KoExceptionCode::ArgumentOutOfRange);

    // More than unpacking takes is never saved.
    SG4_Recorder many;
    // One record more than the 1023 that a load accepts further below. The refusal has to come
    // before the file is created.
    for (int i = 0; i < 1024; i++) AddRecord(many, "", 0, 0, 0);
    std::string path = TempPath("many.rec");
    KoString file(path.c_str());
    EXPECT_EQ(ThrownCode([&] { many.SaveRecords(-1, &file); }),
              KoExceptionCode::ArgumentOutOfRange);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SG4RecorderTest, RecordFilesRoundTripByteForByte) {
    SG4_Recorder rec;
    AddRecord(rec, "first", 0x213, 4, 100);
    AddRecord(rec, "zw\xC3\xB6lf", 0x3A, 0, 0);
    // 65544 bytes are 5462 frames, one too many: the length field has 16 bits, and 65532, or 5461
    // frames, is the largest multiple of 12 it can hold.
    AddRecord(rec, "long", 0, 65544 / 12, 7);
    SG4_Record* cutMe = rec.GetRecord(2);
    // Saving takes the frames between the two offsets, so the first frame is left out: 48 bytes
    // become 36 in the file and start at offset 0 after loading.
    rec.GetRecord(0)->SetOffsetStart(12);
    rec.GetRecord(0)->ChMappingChange(1, 4);
    std::string path = TempPath("three.rec");
    KoString file(path.c_str());
    rec.SaveRecords(-1, &file);
    EXPECT_EQ(rec.GetCutRecordCount(), 1);  // the long one, reported
    EXPECT_EQ(cutMe->GetOffsetEnd(), 65532);

    // The file is the package through the saving table; the package stays plain.
    Bytes plain = PackageBytes(rec);
    EXPECT_EQ(plain[0], 1);
    Bytes onDisk = FileBytes(path);
    ASSERT_EQ(onDisk.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); i++)
        ASSERT_EQ(onDisk[i], kivra::recorder::RecordFileSaveMap[plain[i]]) << i;

    SG4_Recorder back;
    back.LoadRecords(&file);
    ASSERT_EQ(back.RecordCount(), 3);
    for (KoInt32 i = 0; i < 3; i++) {
        SG4_Record *a = rec.GetRecord(i), *b = back.GetRecord(i);
        EXPECT_TRUE(b->GetName()->Equals(a->GetName())) << i;
        EXPECT_EQ(b->GetTriggerSignalWord(), a->GetTriggerSignalWord());
        Bytes ma(6), mb(6);
        a->ReadChMapping(ma.data(), 6);
        b->ReadChMapping(mb.data(), 6);
        EXPECT_EQ(ma, mb);
        EXPECT_EQ(b->GetOffsetStart(), 0);
        EXPECT_EQ(b->GetSize(), a->GetOffsetEnd() - a->GetOffsetStart());
        for (KoInt32 at = 0; at < b->GetSize(); at += 12)
            ASSERT_EQ(Frame(b, at), Frame(a, a->GetOffsetStart() + at)) << i << " " << at;
    }
    back.SaveRecords(-1, &file);
    EXPECT_EQ(FileBytes(path), onDisk);  // a loaded file saves to the same bytes

    // Appended to what the list holds.
    back.LoadRecords(&file);
    EXPECT_EQ(back.RecordCount(), 6);
}

// A record file this process may only read (read-only, another user's) loads: a load opens
// the file for reading only.
TEST_F(SG4RecorderTest, RecordFilesThatMayOnlyBeReadLoad) {
    std::string path = TempPath("read_only.rec");
    KoString file(path.c_str());
    {
        SG4_Recorder rec;
        AddRecord(rec, "one", 0, 3, 1);
        AddRecord(rec, "two", 0, 2, 5);
        rec.SaveRecords(-1, &file);
    }
    auto nobody = otheruser::Nobody();
    struct {
        const char* what;
        mode_t mode;
        bool anotherUsers;
    } cases[] = {{"mode 0444", 0444, false}, {"another user's", 0644, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.anotherUsers) {
            if (!nobody) continue;  // only root gives a file away
            ASSERT_EQ(chown(path.c_str(), nobody->uid, nobody->gid), 0);
        }
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        SG4_Recorder back;
        // Starts at -1, which differs from the 0 that stands for no exception, so a load that did
        // not run cannot pass.
        KoInt64 code = -1;
        // Root is not bound by mode bits, so the load has to run without that power; otherwise
        // opening the file for writing would go unnoticed.
        ASSERT_TRUE(otheruser::WithoutModeOverrides(
            [&] { code = ThrownCode([&] { back.LoadRecords(&file); }); }));
        EXPECT_EQ(code, 0);
        EXPECT_EQ(back.RecordCount(), 2);
    }
}

// A FIFO named as a record file is refused at once, as a file that cannot be read: without a
// writer it would block the load for good.
TEST_F(SG4RecorderTest, AFifoIsRefusedAtOnce) {
    std::string path = TempPath("pipe.rec");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    KoString file(path.c_str());
    SG4_Recorder rec;
    KoInt64 code = -1;
    // Two things count: the call comes back although nobody writes to the pipe, and it ends in an
    // exception instead of an empty load.
    EXPECT_TRUE(filetest::ReturnsWithoutAWriter(
        path, [&] { code = ThrownCode([&] { rec.LoadRecords(&file); }); }));
    EXPECT_EQ(code, KoIOExceptionCode::OperationFailed);
    EXPECT_EQ(rec.RecordCount(), 0);
}

// A save rewrites the whole file at once: one the disk cannot hold (a file-size limit plays
// the full disk) throws and leaves the file as it was, with nothing half-written beside it.
TEST_F(SG4RecorderTest, SaveThatDoesNotFitLeavesTheFileAsItWas) {
    SG4_Recorder rec;
    for (const char* name : {"one", "two", "three"}) AddRecord(rec, name, 0, 500, 1);
    std::string path = TempPath("kept.rec");
    KoString file(path.c_str());
    rec.SaveRecords(-1, &file);
    const Bytes before = FileBytes(path);
    {
        // The first record alone is smaller than the file, and larger than the limit.
        filetest::FileSizeLimit limit(before.size() / 6);
        ASSERT_TRUE(limit.ok);
        EXPECT_NE(ThrownCode([&] { rec.SaveRecords(0, &file); }), 0);
    }
    EXPECT_TRUE(FileBytes(path) == before);
    SG4_Recorder back;
    back.LoadRecords(&file);
    EXPECT_EQ(back.RecordCount(), 3);
    std::vector<std::string> names;
    // Collects names by prefix, so a leftover temporary file named after the target would appear
    // in the list too.
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        if (entry.path().filename().string().rfind("kept.rec", 0) == 0)
            names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"kept.rec"});

    // With room again, the first record alone replaces the three.
    rec.SaveRecords(0, &file);
    SG4_Recorder one;
    one.LoadRecords(&file);
    EXPECT_EQ(one.RecordCount(), 1);
}

// Larger than any one buffer block of the old unpacker: read whole, never zero-filled.
TEST_F(SG4RecorderTest, LargeRecordFilesLoadWhole) {
    SG4_Recorder rec;
    // 300 records of 65532 bytes are 19659600 bytes of frames, well past 16 MiB. The bases run
    // from 1 to 300, so neighbouring records differ.
    for (int i = 0; i < 300; i++)
        AddRecord(rec, "big", 0, 65532 / 12, static_cast<KoUInt16>(i + 1));
    std::string path = TempPath("large.rec");
    KoString file(path.c_str());
    rec.SaveRecords(-1, &file);
    ASSERT_GT(std::filesystem::file_size(path), 16u * 1024 * 1024 + 1);
    SG4_Recorder back;
    back.LoadRecords(&file);
    ASSERT_EQ(back.RecordCount(), 300);
    SG4_Record* last = back.GetRecord(299);
    EXPECT_EQ(last->GetSize(), 65532);
    // Byte 65520 starts the last frame, number 5460 counted from 0. Its first value is 300 + 54600
    // = 54900, which still fits in 16 bits.
    EXPECT_EQ(Frame(last, 65520), Frame(rec.GetRecord(299), 65520));
    EXPECT_EQ(Frame(last, 65520)[0], 300 + 10 * 5460);
}

TEST_F(SG4RecorderTest, MalformedRecordFilesAddNothing) {
    SG4_Recorder rec;
    AddRecord(rec, "ab", 0, 2, 1);
    AddRecord(rec, "cd", 0, 1, 2);
    std::string path = TempPath("good.rec");
    KoString file(path.c_str());
    rec.SaveRecords(-1, &file);
    const Bytes good = FileBytes(path);
    const Bytes plain = PackageBytes(rec);
    // Damage is done to the plain package, and the table is applied afterwards, so the load
    // reverses the table and meets exactly the changed fields.
    auto scrambled = [](Bytes p) {
        for (KoByte& b : p) b = kivra::recorder::RecordFileSaveMap[b];
        return p;
    };
    auto with = [&](std::size_t at, Bytes bytes) {
        Bytes p = plain;
        for (std::size_t i = 0; i < bytes.size(); i++) p[at + i] = bytes[i];
        return scrambled(p);
    };
    // Low byte of the second record's offset: 8 for the head, 8 for two offsets and 12 + 24 + 2
    // for the first record make 54, which fits in one byte. Within a record the name length is at
    // 8 and the frame length at 10.
    const std::size_t second = plain[12];
    // 0xFFF0 is 65520, a multiple of 12, so that case fails at the end of the file and not on the
    // frame size. 11 is one byte short of a frame. A name of 9 would need 87 bytes in a file of
    // 80.
    struct {
        const char* what;
        Bytes file;
    } cases[] = {
        {"cut", Bytes(good.begin(), good.end() - 3)},
        {"cut in the head", Bytes(good.begin(), good.begin() + 6)},
        {"empty", Bytes{}},
        {"offset past the end", with(12, {0xFF, 0xFF, 0, 0})},
        {"frames past the end", with(second + 10, {0xF0, 0xFF})},
        {"frames not whole", with(second + 10, {11, 0})},
        {"name past the end", with(second + 8, {9, 0})},
        {"erased device", Bytes(64, kivra::recorder::RecordFileSaveMap[0xFF])},
    };
    std::string badPath = TempPath("bad.rec");
    KoString bad(badPath.c_str());
    SG4_Recorder target;
    AddRecord(target, "kept", 0, 1, 0);
    for (auto& c : cases) {
        WriteFile(badPath, c.file);
        EXPECT_EQ(ThrownCode([&] { target.LoadRecords(&bad); }), KoExceptionCode::StructuralFailure)
            << c.what;
        EXPECT_EQ(target.RecordCount(), 1) << c.what;
    }
    // Larger than any package: refused before it is read.
    WriteFile(badPath, good);
    // Keeps the valid package at the front and appends zeros up to one byte over the limit.
    ASSERT_EQ(truncate(badPath.c_str(), kivra::recorder::MaxPackageSize + 1), 0);
    EXPECT_EQ(ThrownCode([&] { target.LoadRecords(&bad); }), KoExceptionCode::StructuralFailure);

    std::string missing = TempPath("missing.rec");
    KoString none(missing.c_str());
    EXPECT_NE(ThrownCode([&] { target.LoadRecords(&none); }), 0);
    EXPECT_EQ(target.RecordCount(), 1);
}

// Triggers: the device model's choice of record, without the play thread.
TEST_F(SG4RecorderTest, TriggerQuery) {
    SG4_Recorder rec;
    AddRecord(rec, "r0", 0x12, 1, 0);
    AddRecord(rec, "r1", 0x3A, 1, 0);
    AddRecord(rec, "r2", 0x22, 1, 0);
    // The number must be equal, the level is one flag among several, and the first match wins. The
    // 0x3A of r1 has the number 2 and bits 3, 4 and 5, so it also answers for code 0x22 and comes
    // before r2.
    EXPECT_EQ(rec.GetRecordIndexBySSRC(2, 30000), 1);  // level 4: code 0x22
    EXPECT_EQ(rec.GetRecordIndexBySSRC(2, 20000), 0);  // level 2: code 0x12
    EXPECT_EQ(rec.GetRecordIndexBySSRC(2, 60000), -1);
    EXPECT_EQ(rec.GetRecordIndexBySSRC(3, 30000), -1);

    // The table is kept until StartTriggerSignal.
    rec.GetRecord(1)->SetTriggerSignal(0, false, false, false, false, false, false, false);
    EXPECT_EQ(rec.GetRecordIndexBySSRC(2, 30000), 1);
    // Rebuilds the table from the records, which drops r1 and makes r2 the first match.
    rec.StartTriggerSignal();
    EXPECT_EQ(rec.GetRecordIndexBySSRC(2, 30000), 2);
}

TEST_F(SG4RecorderTest, KeepPlayingAndRetrigger) {
    for (bool retrigger : {false, true}) {
        SG4_Recorder rec;
        // 0x122 is code 0x22 with bit 8, which lets no other trigger in while the record plays.
        // Bit 9, 0x200, lets the same record be chosen again after its own replay; without it the
        // query goes on to the next match.
        AddRecord(rec, "hold", static_cast<KoUInt16>(0x122 | (retrigger ? 0x200 : 0)), 3, 0);
        AddRecord(rec, "other", 0x22, 1, 0);
        rec.SelectRecord(0);
        rec.PlayStart();  // no threads: it stays playing
        EXPECT_EQ(rec.GetStatus(), SG4_Recorder::StatusPlaying);
        EXPECT_EQ(rec.GetRecordIndexBySSRC(2, 30000), -1);
        rec.PlayStop();
        EXPECT_EQ(rec.GetRecordIndexBySSRC(2, 30000), retrigger ? 0 : 1);
    }
    // Playing a record without bit 8: the first other match.
    SG4_Recorder rec;
    AddRecord(rec, "a", 0x22, 3, 0);
    AddRecord(rec, "b", 0x22, 1, 0);
    rec.SelectRecord(0);
    rec.PlayStart();
    EXPECT_EQ(rec.GetRecordIndexBySSRC(2, 30000), 1);
    rec.PlayStop();
}

TEST_F(SG4RecorderTest, AnEndedRecorderLeavesNothingInTheModel) {
    auto first = std::make_unique<SG4_Recorder>();
    AddRecord(*first, "a", 0x22, 3, 0);
    first->PlayStart();
    EXPECT_EQ(first->GetRecordIndexBySSRC(2, 30000), -1);  // it plays that one itself
    first.reset();
    // Its match is at index 1 where the first recorder had its own at 0, so an answer from the old
    // table, or from a replay still taken as running, would show.
    SG4_Recorder second;
    AddRecord(second, "x", 0x11, 1, 0);
    AddRecord(second, "y", 0x22, 1, 0);
    EXPECT_EQ(second.GetRecordIndexBySSRC(2, 30000), 1);
    EXPECT_EQ(second.GetRecordIndexBySSRC(1, 20000), 0);
}

TEST_F(SG4RecorderTest, NoSelectionPlaysNothing) {
    SG4_Recorder rec;
    rec.Start();
    rec.PlayStart();
    // Three periods with nothing to play: the status stays at playing until PlayStop, so waiting
    // for idle would not end here.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(rec.GetStatus(), SG4_Recorder::StatusPlaying);
    rec.PlayStop();
    EXPECT_EQ(rec.GetStatus(), SG4_Recorder::StatusIdle);
}

// Starts are spread over the threads' idle cycle, so a thread that only looks now and then
// for a start shows in the median; one woken by the start answers it at once.
TEST_F(SG4RecorderTest, FirstFrameFollowsTheStartAtOnce) {
    struct Case {
        const char* what;
        void (*start)(SG4_Recorder&);
        bool (*sent)(SG4_Recorder&);
        void (*stop)(SG4_Recorder&);
    };
    const Case cases[] = {
        {"recording", [](SG4_Recorder& r) { r.RecordStart(); },
         [](SG4_Recorder& r) { return r.GetRecord(r.RecordCount() - 1)->GetSize() > 0; },
         [](SG4_Recorder& r) { r.RecordStop(); }},
        // One frame: the replay ends with its first frame.
        {"playing", [](SG4_Recorder& r) { r.PlayStart(); },
         [](SG4_Recorder& r) { return r.GetStatus() == SG4_Recorder::StatusIdle; },
         [](SG4_Recorder& r) { r.PlayStop(); }},
    };
    for (const Case& c : cases) {
        SG4_Recorder rec;
        AddRecord(rec, "one", 0, 1, 0);
        rec.Start();
        std::vector<double> delays;
        for (int i = 0; i < 9; i++) {
            // The pauses are 60 ms plus 0, 23, 46, 19, 42, 15, 38, 11 and 34 ms. All differ, so
            // the starts do not fall in step with a fixed polling cycle.
            std::this_thread::sleep_for(std::chrono::milliseconds(60 + i * 23 % 50));
            const auto start = std::chrono::steady_clock::now();
            c.start(rec);
            const auto until = start + 60s;
            while (!c.sent(rec) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(100us);
            ASSERT_TRUE(c.sent(rec)) << c.what;
            delays.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
            c.stop(rec);
        }
        rec.Stop();
        // A sorted copy gives the median, the fifth of nine, which a few late wake-ups do not
        // move. The original keeps the order of the starts for the failure message.
        std::vector<double> sorted = delays;
        std::sort(sorted.begin(), sorted.end());
        std::string all;
        for (double d : delays) all += std::to_string(d) + " ";
        EXPECT_LT(sorted[sorted.size() / 2], 10.0) << c.what << ": " << all;
    }
}

// A record's memory grows with its frames: a file of 1023 one-frame records is small in
// memory too.
TEST_F(SG4RecorderTest, ShortRecordsTakeLittleMemory) {
    constexpr KoUInt32 n = 1023;
    Bytes package;
    auto put = [&](KoUInt32 v, int bytes) {
        for (int i = 0; i < bytes; i++) package.push_back(static_cast<KoByte>(v >> (8 * i)));
    };
    put(1, 4);
    put(n, 4);
    // Records follow the head and the n offsets and take 24 bytes each, a 12-byte head and one
    // frame: the first is at 8 + 4092 = 4100, the second at 4124.
    for (KoUInt32 i = 0; i < n; i++) put(8 + 4 * n + 24 * i, 4);
    for (KoUInt32 i = 0; i < n; i++) {
        put(0, 2);
        for (KoByte m = 1; m <= 6; m++) put(m, 1);
        put(0, 2);   // no name
        put(12, 2);  // one frame
        for (KoUInt32 k = 0; k < 6; k++) put(i + k, 2);
    }
    for (KoByte& b : package) b = kivra::recorder::RecordFileSaveMap[b];
    std::string path = TempPath("short_records.rec");
    WriteFile(path, package);
    KoString file(path.c_str());

    const KoInt64 pid = KoProcess::GetCurrentPID();
    const KoInt64 before = KoProcess::GetMemoryUsage(pid);
    ASSERT_GT(before, 0);
    SG4_Recorder rec;
    rec.LoadRecords(&file);
    const KoInt64 grown = KoProcess::GetMemoryUsage(pid) - before;
    ASSERT_EQ(rec.RecordCount(), static_cast<KoInt32>(n));
    EXPECT_EQ(Frame(rec.GetRecord(n - 1), 0), (Samples{1022, 1023, 1024, 1025, 1026, 1027}));
    // 32 MiB over 1023 records is about 32 KiB each. A fixed buffer of 64 KiB per record would
    // take about 64 MiB and fail.
    EXPECT_LT(grown, 32 * 1024 * 1024) << grown;
}

// With the SG4 simulator on a pty -------------------------------------------------------------

class SG4RecorderDeviceTest : public SG4RecorderTest {
protected:
    // Has 4096 bytes of record memory. As a member it outlives the recorders in the test bodies,
    // which use its link.
    Sg4Device dev{4096};
    std::vector<pvsim::CallRecord> ValueCalls() {
        std::vector<pvsim::CallRecord> out;
        for (auto& c : dev.sim.Calls())
            if (c.id == 41) out.push_back(c);
        return out;
    }
};

TEST_F(SG4RecorderDeviceTest, PlaysFramesToTheDeviceEvery20Ms) {
    SG4_Recorder rec;
    AddRecord(rec, "skip", 0, 1, 9);
    AddRecord(rec, "play", 0, 3, 1000);
    rec.SetSG4Device(dev.sg4);
    rec.SelectRecord(1);
    rec.Start();
    dev.sim.ClearCalls();
    rec.PlayStart();
    ASSERT_TRUE(WaitUntil([&] { return rec.GetStatus() == SG4_Recorder::StatusIdle; }));
    rec.Stop();
    auto calls = ValueCalls();
    ASSERT_EQ(calls.size(), 18u);
    for (int f = 0; f < 3; f++) {
        for (int k = 0; k < 6; k++) {
            const auto& c = calls[6 * f + k];
            // Channel numbers on the wire start at 1, and the value goes low byte first: 1000 is
            // 0x03E8 and is sent as E8 03.
            auto v = static_cast<KoUInt16>(1000 + 10 * f + k);
            EXPECT_EQ(c.params,
                      (std::vector<uint8_t>{static_cast<uint8_t>(k + 1), 0, static_cast<uint8_t>(v),
                                            static_cast<uint8_t>(v >> 8), 0x2C, 0x01}));
        }
        if (f > 0) {
            // Compares the first channel of neighbouring frames. 19 ms leaves 1 ms of slack in the
            // 20 ms period; there is no upper bound, as a loaded machine may be late.
            EXPECT_GE(calls[6 * f].time - calls[6 * f - 6].time, 19ms);
        }
    }
    EXPECT_EQ(dev.Model([](pvsim::Sg4Module& m, pvsim::Device&) { return m.values[5]; }), 1025);
}

TEST_F(SG4RecorderDeviceTest, SavingWhilePlayingSendsPlainFrames) {
    SG4_Recorder rec;
    AddRecord(rec, "long", 0, 40, 2000);
    rec.SetSG4Device(dev.sg4);
    rec.SelectRecord(0);
    rec.Start();
    rec.PlayStart();
    std::string path = TempPath("while_playing.rec");
    KoString file(path.c_str());
    // 40 frames take about 0.8 s, so the saves are meant to fall within the replay. If the file
    // table touched the bytes being played, changed values would reach the device.
    for (int i = 0; i < 5; i++) rec.SaveRecords(-1, &file);
    ASSERT_TRUE(WaitUntil([&] { return rec.GetStatus() == SG4_Recorder::StatusIdle; }));
    rec.Stop();
    auto calls = ValueCalls();
    ASSERT_EQ(calls.size(), 240u);
    for (std::size_t i = 0; i < calls.size(); i++) {
        // Call i belongs to frame i / 6 and channel i % 6: call 13 must carry 2000 + 20 + 1 =
        // 2021.
        auto v = static_cast<KoUInt16>(2000 + 10 * (i / 6) + i % 6);
        ASSERT_EQ(calls[i].params[2] | calls[i].params[3] << 8, v) << i;
    }
}

TEST_F(SG4RecorderDeviceTest, DownloadAndUploadThroughTheDevice) {
    SG4_Recorder rec;
    EXPECT_FALSE(rec.Download());  // no device
    EXPECT_FALSE(rec.Upload());
    AddRecord(rec, "one", 0x22, 5, 10);
    AddRecord(rec, "two", 0x213, 2, 20);
    rec.SetSG4Device(dev.sg4);
    EXPECT_TRUE(rec.Download());
    Bytes memory = dev.Model([](pvsim::Sg4Module&, pvsim::Device& d) { return d.Memory(); });
    Bytes plain = PackageBytes(rec);
    ASSERT_EQ(memory.size(), 4096u);
    // Head 8, two offsets 8, two record heads 24, frames 60 and 24 and names 6 make 130 bytes. The
    // comparison stops there because the device memory is larger.
    EXPECT_TRUE(
        std::equal(plain.begin(), plain.begin() + 8 + 8 + 12 * 2 + 60 + 24 + 6, memory.begin()));

    SG4_Recorder other;
    other.SetSG4Device(dev.sg4);
    EXPECT_TRUE(other.Upload());
    ASSERT_EQ(other.RecordCount(), 2);
    EXPECT_TRUE(other.GetRecord(1)->GetName()->Equals("two"));
    EXPECT_EQ(Frame(other.GetRecord(0), 48), Frame(rec.GetRecord(0), 48));

    // A wrong byte sum: nothing appended, and a download leaves the trigger off.
    dev.Model([](pvsim::Sg4Module& m, pvsim::Device&) {
        m.wrongByteSum = true;
        return 0;
    });
    EXPECT_FALSE(other.Upload());
    EXPECT_EQ(other.RecordCount(), 2);
    EXPECT_FALSE(rec.Download());
    EXPECT_FALSE(dev.Model([](pvsim::Sg4Module& m, pvsim::Device&) { return m.trigger; }));
}

// What plays is the package as it was at the start: packing, saving, loading and
// uploading other records meanwhile leave the frames the device receives alone.
TEST_F(SG4RecorderDeviceTest, ChangingThePackageLeavesTheReplay) {
    std::string othersPath = TempPath("others.rec"), savedPath = TempPath("saved.rec");
    KoString others(othersPath.c_str()), saved(savedPath.c_str());
    {
        // Prepares foreign records in a file and in the device memory, with values from 7000 and
        // 9000. The recorder under test uses 2000 and 5000, so a wrong sample tells where it came
        // from.
        SG4_Recorder source;
        AddRecord(source, "x", 0, 40, 7000);
        AddRecord(source, "y", 0, 40, 9000);
        source.SaveRecords(-1, &others);
        source.SetSG4Device(dev.sg4);
        ASSERT_TRUE(source.Download());
    }
    const struct {
        const char* what;
        std::function<void(SG4_Recorder&)> change;
    } cases[] = {
        {"save one", [&](SG4_Recorder& r) { r.SaveRecords(1, &saved); }},
        {"pack one", [](SG4_Recorder& r) { r.PackageRecords(1); }},
        {"load", [&](SG4_Recorder& r) { r.LoadRecords(&others); }},
        {"upload", [](SG4_Recorder& r) { EXPECT_TRUE(r.Upload()); }},
    };
    for (const auto& c : cases) {
        SG4_Recorder rec;
        AddRecord(rec, "played", 0, 40, 2000);
        AddRecord(rec, "other", 0, 40, 5000);
        rec.SetSG4Device(dev.sg4);
        rec.SelectRecord(0);
        rec.Start();
        dev.sim.ClearCalls();
        rec.PlayStart();
        c.change(rec);
        ASSERT_TRUE(WaitUntil([&] { return rec.GetStatus() == SG4_Recorder::StatusIdle; }));
        rec.Stop();
        Samples sent, played;
        for (const auto& call : ValueCalls())
            sent.push_back(static_cast<KoUInt16>(call.params[2] | call.params[3] << 8));
        for (int i = 0; i < 240; i++)
            played.push_back(static_cast<KoUInt16>(2000 + 10 * (i / 6) + i % 6));
        EXPECT_EQ(sent, played) << c.what;
    }
}

// A transfer holds nothing that recording needs: another recorder keeps its frame rate
// while one downloads and uploads.
TEST_F(SG4RecorderDeviceTest, OtherRecordersKeepRecordingThroughATransfer) {
    Sg4Device large(16384);
    SG4_Recorder busy, other;
    // 1300 frames are 15600 bytes and still fit in 16384 with the heads. A large transfer gives
    // the other recorder many frames to miss.
    AddRecord(busy, "fill", 0, 1300, 1);
    busy.SetSG4Device(large.sg4);
    other.Start();
    other.RecordStart();
    SG4_Record* r = other.GetRecord(0);
    ASSERT_TRUE(WaitUntil([&] { return r->GetSize() > 0; }));
    const auto start = std::chrono::steady_clock::now();
    const KoInt32 before = r->GetSize();
    EXPECT_TRUE(busy.Download());
    EXPECT_TRUE(busy.Upload());
    const KoInt64 written = (r->GetSize() - before) / 12;
    const KoInt64 due = (std::chrono::steady_clock::now() - start) / 20ms;
    other.Stop();
    EXPECT_EQ(busy.RecordCount(), 2);
    // A third of the due frames is enough: with 30 due, 10 must be there. That tolerates a slow
    // machine, while a recorder held up for the whole transfer would write next to nothing.
    EXPECT_GE(written * 3, due) << written << " of " << due << " frames";
}

TEST_F(SG4RecorderDeviceTest, ErasedDeviceIsRefused) {
    dev.Model([](pvsim::Sg4Module&, pvsim::Device& d) {
        std::fill(d.Memory().begin(), d.Memory().end(), 0xFF);
        return 0;
    });
    SG4_Recorder rec;
    rec.SetSG4Device(dev.sg4);
    // The bytes arrive but form no package, so this throws, where a wrong byte sum returns false;
    // callers have to handle both.
    EXPECT_EQ(ThrownCode([&] { rec.Upload(); }), KoExceptionCode::StructuralFailure);
    EXPECT_EQ(rec.RecordCount(), 0);
}

}  // namespace
