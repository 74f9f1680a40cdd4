/*
 * Tests the database file through its channel: how a new file is laid out, who wins when several
 * makers want one path, which files open, how nodes, records and lists are linked, and which
 * messages the exceptions carry. The node tests work on addresses directly and compare them with
 * literal numbers, so a change of the layout shows up here as changed numbers. Failures come in
 * two forms that the cases keep apart: a thrown exception, whose code CodeOf returns, and a return
 * value of -1 or 0 with the reason left in G_LE.
 */
#include "korva/db/ko_database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "korva/core/ko_collection.h"
#include "korva/db/ko_db_engine_internal.h"
#include "korva/db/ko_db_sys_info.h"
#include "tests/korva/db/db_test_support.h"

using namespace dbtest;

namespace {

class KoDatabaseTest : public DbTest {};

TEST_F(KoDatabaseTest, NewFilesMatchTheLayoutByteForByte) {
    struct {
        KoInt32 mode;
        bool journal;
        // The sizes depend on the address width as well as on the journal: mode 3 uses 8-byte
        // addresses and mode 2 uses 4-byte ones, and the journal adds 1041 - 705 = 336 bytes.
        std::size_t size;
    } cases[] = {{3, false, 705}, {3, true, 1041}, {2, false, 449}};
    for (auto& c : cases) {
        std::string name = At("fresh" + std::to_string(c.mode) + (c.journal ? "j" : ""));
        ASSERT_TRUE(Create(name, c.mode, c.journal));
        std::string bytes = ReadBytes(name);
        EXPECT_EQ(bytes.size(), c.size);
        EXPECT_EQ(bytes, FreshImage(c.mode, c.journal)) << name;
        EXPECT_FALSE(Create(name, c.mode, c.journal));  // never replaces
        EXPECT_EQ(ReadBytes(name), bytes);
    }
    // Mode 1 differs from mode 2 only in the byte stored.
    ASSERT_TRUE(Create(At("m1"), 1, false));
    // The image to compare with is one of mode 2, so the mode byte at offset 1 is checked first
    // and then set to 2; after that the two must be equal in full.
    std::string m1 = ReadBytes(At("m1")), m2 = FreshImage(2, false);
    EXPECT_EQ(m1[1], 1);
    m1[1] = 2;
    EXPECT_EQ(m1, m2);
    // Only version 5 and modes 1 to 3 are made; nothing is left behind.
    EXPECT_FALSE(Create(At("v4"), 3, false, 4));
    EXPECT_FALSE(Create(At("m4"), 4, false));
    EXPECT_FALSE(filetest::fs::exists(At("v4")));
    // A folder that does not exist is an I/O failure and throws, whereas the refused version and
    // mode above return false.
    EXPECT_EQ(CodeOf([&] { Create(At("no/such/folder.db"), 3, false); }),
              KoIOExceptionCode::OperationFailed);
    std::size_t entries = 0;
    // is_regular_file() adds 1 or 0, so folders are passed over. The four files are fresh3,
    // fresh3j, fresh2 and m1.
    for (auto& e : filetest::fs::directory_iterator(root)) entries += e.is_regular_file();
    EXPECT_EQ(entries, 4u);  // no temporary files remain
}

// Threads make files at the same moment, each its own paths or all the same ones: every
// path is made by exactly one thread, as a whole new file, and no temporary file is left.
TEST_F(KoDatabaseTest, FilesMadeAtOnceByManyThreads) {
    constexpr int kThreads = 4, kFiles = 20;
    struct {
        const char* what;
        std::function<std::string(int thread, int file)> name;
    } cases[] = {
        {"each thread its own paths",
         [](int k, int i) { return "own" + std::to_string(k) + "_" + std::to_string(i); }},
        {"every thread the same paths", [](int, int i) { return "same" + std::to_string(i); }},
    };
    std::size_t files = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Start line for the threads: each counts itself in and spins until all four have arrived,
        // so that the calls to Create overlap instead of running one after another.
        std::atomic<int> ready{0};
        // One list per thread, written by that thread alone and read after the joins, so no lock
        // is needed.
        std::vector<std::vector<std::string>> made(kThreads);
        std::vector<KoInt64> thrown(kThreads, -1);
        std::vector<std::thread> makers;
        for (int k = 0; k < kThreads; ++k)
            makers.emplace_back([&, k] {
                ++ready;
                while (ready.load() < kThreads) std::this_thread::yield();
                thrown[static_cast<std::size_t>(k)] = CodeOf([&] {
                    for (int i = 0; i < kFiles; ++i)
                        if (Create(At(c.name(k, i)), 3, false))
                            made[static_cast<std::size_t>(k)].push_back(c.name(k, i));
                });
            });
        for (auto& t : makers) t.join();
        std::map<std::string, int> makersOf;
        for (int k = 0; k < kThreads; ++k) {
            EXPECT_EQ(thrown[static_cast<std::size_t>(k)], -1) << "thread " << k;
            for (const auto& name : made[static_cast<std::size_t>(k)]) ++makersOf[name];
            // A path that no thread reports making enters with 0; without this it would be missing
            // from the map and escape the check for exactly one maker.
            for (int i = 0; i < kFiles; ++i) makersOf.try_emplace(c.name(k, i), 0);
        }
        for (const auto& [name, count] : makersOf) {
            EXPECT_EQ(count, 1) << name;
            EXPECT_EQ(ReadBytes(At(name)), FreshImage(3, false)) << name;
        }
        // The first case gives 4 * 20 = 80 different paths and the second gives 20, so the folder
        // must hold 100 files at the end.
        files += makersOf.size();
    }
    std::size_t entries = 0;
    for (auto& e : filetest::fs::directory_iterator(root)) entries += e.is_regular_file();
    EXPECT_EQ(entries, files);
}

// A maker that loses the path to another leaves the winner's side files be (they may already
// hold the winner's commit) and removes only the file it made: the winner comes while the
// loser lays its file out, or after the loser found the path free and before it puts its file
// in place.
TEST_F(KoDatabaseTest, AMakerThatLosesThePathLeavesTheWinnersSideFilesBe) {
    // Static because the engine's hook is a plain function pointer: a lambda converts to one only
    // when it captures nothing, so it reaches its data through these. hook points at the engine
    // hook that the round has set.
    static std::string path, folder, log;
    static void (**hook)();
    for (void (**when)() : {&KoDbTestAfterWriteBack, &KoDbTestBeforePlace}) {
        SCOPED_TRACE(when == &KoDbTestAfterWriteBack ? "while laid out" : "before placed");
        // Each round starts with an empty folder; otherwise the winner's file of the round before
        // would already hold the path and there would be no race to lose.
        filetest::fs::remove_all(root);
        filetest::fs::create_directories(root);
        path = At("won");
        folder = At(".kodb");
        log = folder + "/won.log";
        hook = when;
        *when = [] {
            *hook = nullptr;
            // The hook is cleared before anything else so that it acts once. The winner is then
            // played by hand, with its file and its log both in place before the loser goes on.
            filetest::fs::create_directories(folder);
            WriteBytes(path, "the winner's file");
            WriteBytes(log, "the winner's log");
        };
        EXPECT_FALSE(Create(path, 3, false));
        *when = nullptr;
        EXPECT_EQ(ReadBytes(path), "the winner's file");
        EXPECT_EQ(ReadBytes(log), "the winner's log");
        std::size_t entries = 0;
        for (auto& e : filetest::fs::directory_iterator(root)) entries += e.is_regular_file();
        EXPECT_EQ(entries, 1u);  // no temporary file remains
    }
}

// A new file takes nothing that a removed file of the same name left beside it.
TEST_F(KoDatabaseTest, ANewFileTakesNoSideFileOfAnEarlierOne) {
    const std::string path = At("again"), folder = At(".kodb");
    filetest::fs::create_directories(folder);
    // Side files sit in the .kodb folder beside the database and bear its name with .log or .pre,
    // so these leftovers have just the names that the new file's own would have.
    for (const char* side : {"/again.log", "/again.pre"}) WriteBytes(folder + side, "left behind");
    ASSERT_TRUE(Create(path, 3, false));
    EXPECT_EQ(ReadBytes(path), FreshImage(3, false));
    EXPECT_FALSE(filetest::fs::exists(folder + "/again.log"));
    EXPECT_FALSE(filetest::fs::exists(folder + "/again.pre"));
}

// Each case changes one byte of an otherwise sound image, so a refusal can be put down to that
// byte. The offsets are those of a file with 8-byte addresses: version at 0, address mode at 1,
// file mode at 2, the length in the eight bytes from 16, and the main list head at 31.
TEST_F(KoDatabaseTest, OpenRefusesDamagedHeaders) {
    std::string good = FreshImage(3, false);
    struct {
        const char* what;
        KoInt64 at;
        int value;
    } cases[] = {
        {"version 7", 0, 7},
        {"mode 4", 1, 4},
        {"file mode 0", 2, 0},
        {"version 1 mode 3", 0, 1},
        {"no main head", 31, 'x'},
        {"length past file", 23, 0x40},
        {"length below header", 16, 3},
    };
    for (auto& c : cases) {
        std::string bytes = good;
        // Byte 23 is the highest byte of the little-endian length, so 0x40 there makes the length
        // at least 2^62, far past the 705 bytes of the file.
        bytes[static_cast<std::size_t>(c.at)] = static_cast<char>(c.value);
        std::string name = At("bad");
        WriteBytes(name, bytes);
        // If a damaged file did open, it is closed again within the call, so the next case can
        // rewrite it; the code would then be -1 and the check would fail.
        KoInt64 code = CodeOf([&] {
            KoChannel* ch = Open(name);
            KoChannel::Close(&ch);
        });
        EXPECT_EQ(code, KoInt64(Info::BAD_STRUCT)) << c.what;
    }
    // Exceptions are thrown as pointers and handed back to the factory after use. FAIL is reached
    // only if Open returns.
    try {
        WriteBytes(At("bad"), std::string(40, '\x07'));
        Open(At("bad"));
        FAIL();
    } catch (KoException* e) {
        EXPECT_EQ(e->GetMsg()->GetLength(), 10);  // " BadStruct"
        KoExceptionFactory::Recycle(&e);
    }
    EXPECT_EQ(CodeOf([&] { Open(At("missing")); }), KoIOExceptionCode::OperationFailed);
}

TEST_F(KoDatabaseTest, OldVersionsOpenWriteProtected) {
    for (int version : {4, 1}) {
        // A minimal old image: a main head at 9 (version 4) or the heads at 25 and 61.
        Image img(4, 200);
        // The image has 4-byte addresses, with which an empty list head takes 4 * 4 + 1 = 17
        // bytes. Its end is therefore stored as 9 + 17 = 26 in version 4 and as 61 + 17 = 78 in
        // version 1.
        img.Header(version, 2, 2, 0);
        if (version == 4)
            img.Head(9, 0, 0, 9 + 17);
        else {
            img.Byte(25, '^');
            img.Head(61, 0, 0, 61 + 17);
        }
        std::string name = At("old" + std::to_string(version));
        WriteBytes(name, img.bytes);
        KoChannel* ch = Open(name);
        // The old file opens but takes no writes: P_HD returns 0 and the reason is the
        // write-protect code, with nothing thrown. The bytes are compared after closing, so a
        // write held back until then would show as well.
        EXPECT_EQ(ch->G_WS(), 1);
        EXPECT_EQ(ch->P_HD(), 0);
        EXPECT_EQ(ch->G_LE(), KoInt64(Info::WRITE_ERROR_WRITEPROTECT));
        KoChannel::Close(&ch);
        EXPECT_EQ(ReadBytes(name), img.bytes);
    }
}

TEST_F(KoDatabaseTest, NodesAreLaidOutAndLinked) {
    KoChannel* ch = Fresh();
    // The five lists lie 48 bytes apart, so the fifth is at 79 + 4 * 48 = 271. Number 0 gives the
    // same list as 1, and 6, past the last, gives 0.
    EXPECT_EQ(ch->G_TA(1), 79);
    EXPECT_EQ(ch->G_TA(0), 79);
    EXPECT_EQ(ch->G_TA(5), 271);
    EXPECT_EQ(ch->G_TA(6), 0);
    KoInt64 cd = ch->P_D(31, Info::DATA_CD);
    // The content starts 5 * 8 + 1 = 41 bytes into the node, at 719 + 41 = 760. The list's last
    // node and the links of both neighbours must agree on the new node; 639 is the one that was
    // last before.
    EXPECT_EQ(cd, 719);
    EXPECT_EQ(ch->G_A(cd, Info::CD_DATA), 760);
    EXPECT_EQ(ch->G_A(cd, Info::DATA_END), 800);
    EXPECT_EQ(ch->G_C_L(cd, Info::CD_DATA), 0u);
    EXPECT_EQ(ch->G_A(31, Info::HD_END), 816);
    EXPECT_EQ(ch->G_A(31, Info::HD_LASTDATA_THIS), 719);
    EXPECT_EQ(ch->G_A(639, Info::AD_NEXT), 719);
    EXPECT_EQ(ch->G_A(cd, Info::DATA_PREV_THIS), 639);

    const char text[] = "hello";
    EXPECT_EQ(ch->P_C(cd, Info::CD_DATA, text, 5), 1);
    char out[8] = {};
    // The return value is the address of the last byte copied: five bytes starting at moved end at
    // moved + 4.
    KoInt64 last = ch->G_C(cd, Info::CD_DATA, out);
    EXPECT_EQ(std::string(out, 5), "hello");
    KoInt64 moved = ch->G_A(cd, Info::CD_DATA);
    EXPECT_GT(moved, 816);  // the data now lives in a new node after the old length
    EXPECT_EQ(last, moved + 4);
    EXPECT_EQ(ch->CK(1, cd), 0);

    // Making a node with a wrong argument returns -1 and leaves the reason in G_LE. Asking for an
    // address that the node's kind does not have, or at a place where no node starts, throws
    // instead.
    EXPECT_EQ(ch->P_D(31, Info::DATA_UNKNOWN), -1);
    EXPECT_EQ(ch->G_LE(), KoInt64(Info::BAD_PARAMETER));
    EXPECT_EQ(ch->P_D(cd, Info::DATA_AD), -1);  // not a list head
    EXPECT_EQ(ch->G_LE(), KoInt64(Info::BAD_STRUCT));
    EXPECT_EQ(CodeOf([&] { ch->G_A(cd, Info::HD_END); }), KoInt64(Info::BAD_STRUCT));
    EXPECT_EQ(CodeOf([&] { ch->G_A(12345, Info::DATA_END); }), KoInt64(Info::BAD_STRUCT));
}

TEST_F(KoDatabaseTest, RecordsCarrySlotsAndBackReferences) {
    KoChannel* ch = Fresh();
    KoInt64 rec = ch->P_D(ch->G_TA(4), Info::DATA_LD);
    ASSERT_GT(rec, 0);
    EXPECT_EQ(ch->G_T(1, rec), KoInt64(Info::DATA_LD));
    EXPECT_EQ(ch->CK(1, rec), 0);
    // A record starts with no slots. Writing slot 3 makes the count 3, not 1, because slots 1 and
    // 2 come into being empty; the length of a slot past the count is 0 and not an error.
    EXPECT_EQ(ch->G_CN(rec, Info::LD_LDS_COUNT, 0), 0);
    EXPECT_EQ(ch->G_C_L(rec, 3), 0u);  // no such slot
    const char v[] = "abc";
    EXPECT_EQ(ch->P_C(rec, 3, v, 3), 1);
    EXPECT_EQ(ch->G_CN(rec, Info::LD_LDS_COUNT, 0), 3);
    EXPECT_EQ(ch->G_C_L(rec, 3), 3u);
    EXPECT_EQ(ch->G_C_L(rec, 1), 0u);
    EXPECT_EQ(ch->CK(1, rec), 0);

    // An entry of tree 3 leads to the record; its back reference sits in LD_TREE_S.
    KoInt64 pd = ch->P_D(ch->G_TA(3), Info::DATA_PD);
    EXPECT_EQ(ch->P_A(pd, Info::PD_LD_A, rec), 1);
    KoInt64 ad = ch->P_D(ch->G_A(rec, Info::LD_TREE_S), Info::DATA_AD);
    EXPECT_EQ(ch->P_A(ad, Info::AD_FREE, pd), 1);
    EXPECT_EQ(ch->G_T(1, pd), KoInt64(Info::DATA_PD));
    EXPECT_EQ(ch->CK(1, pd), 0);
    EXPECT_EQ(ch->CK(1, rec), 0);
    KoInt64 sub = ch->P_HD(static_cast<KoUInt64>(pd));
    EXPECT_EQ(ch->G_A(pd, Info::PD_HD_A), sub);
    EXPECT_EQ(ch->G_A(sub, Info::HD_PREV), pd);

    // Deleting the entry must also take its back reference out of the record's list; otherwise the
    // record would go on pointing at a node that is gone.
    EXPECT_TRUE(ch->D_DATA(pd, Info::DELETE_PD));
    EXPECT_EQ(ch->G_CN(ch->G_A(rec, Info::LD_TREE_S), Info::HD_NODE_COUNT, 0), 0);
    EXPECT_EQ(ch->G_CN(ch->G_TA(3), Info::HD_NODE_COUNT, 0), 0);

    // An entry whose record was unlinked reports it.
    KoInt64 pd2 = ch->P_D(ch->G_TA(3), Info::DATA_PD);
    ch->P_A(pd2, Info::PD_LD_A, rec);
    // This entry has no back reference, and after the record is deleted its PD_LD_A still leads to
    // the unlinked node. The check names that state, and DELETE_TREE_A then returns 0 for the
    // entry.
    EXPECT_TRUE(ch->D_DATA(rec, Info::DELETE_DATA));
    EXPECT_EQ(ch->CK(1, pd2), KoInt64(Info::PD_LD_DELETED));
    EXPECT_EQ(ch->D_DATA(pd2, Info::DELETE_TREE_A), 0);
}

TEST_F(KoDatabaseTest, ListsCountMoveAndEmpty) {
    KoChannel* ch = Fresh();
    KoInt64 h = ch->P_HD();
    EXPECT_EQ(ch->G_CN(h, Info::HD_NODE_COUNT, 0), 0);
    std::vector<KoInt64> xs;
    for (int i = 0; i < 4; ++i) xs.push_back(ch->P_D(h, Info::DATA_AD));
    auto order = [&] {
        std::vector<KoInt64> out;
        KoCollection c;
        ch->G_AL(Info::ADDRESSARRAYCOPY_PD_FROM_HD, h, &c);
        for (KoInt64 i = 0; i < c.Count(); ++i)
            out.push_back(static_cast<KoInt64>(c.GetElement(i)));
        return out;
    };
    EXPECT_EQ(order(), xs);
    EXPECT_EQ(ch->G_CN(xs[0], Info::HD_NODE_SN, 0), 1);
    EXPECT_EQ(ch->G_CN(xs[3], Info::HD_NODE_SN, 0), 4);
    // Positions count from 1, so 2 gives the second node, xs[1]; a position past the end gives 0.
    EXPECT_EQ(ch->G_CN(h, Info::SN_GET_DATA_FROM_HD, 2), xs[1]);
    EXPECT_EQ(ch->G_CN(h, Info::SN_GET_DATA_FROM_HD, 9), 0);

    // The moves build on one another, starting from 0 1 2 3. Node 1 by -5 stops at the front and
    // gives 1 0 2 3, node 3 is already last and stays, and node 1 by 2 passes 0 and 2 to give 0 2
    // 1 3.
    struct {
        int node;
        KoInt64 places;
        std::vector<int> expected;
    } moves[] = {
        {1, -5, {1, 0, 2, 3}}, {3, 5, {1, 0, 2, 3}},  {1, 2, {0, 2, 1, 3}},
        {1, 9, {0, 2, 3, 1}},  {1, -1, {0, 2, 1, 3}}, {0, 3, {2, 1, 3, 0}},
    };
    for (auto& m : moves) {
        EXPECT_EQ(ch->MV(xs[static_cast<std::size_t>(m.node)], m.places), 0);
        std::vector<KoInt64> expected;
        for (int i : m.expected) expected.push_back(xs[static_cast<std::size_t>(i)]);
        EXPECT_EQ(order(), expected) << m.node << " by " << m.places;
        for (KoInt64 x : xs) EXPECT_EQ(ch->CK(1, x), 0);
        EXPECT_EQ(ch->G_T(2, ch->G_A(h, Info::HD_END)), KoInt64(Info::TABLE_HD));
    }
    KoInt64 h2 = ch->P_HD();
    EXPECT_EQ(ch->MT(xs[3], h2), xs[3]);
    EXPECT_EQ(ch->G_CN(h2, Info::HD_NODE_COUNT, 0), 1);
    EXPECT_EQ(ch->G_A(xs[3], Info::DATA_HDA), h2);
    // order() returns a copy of the addresses, so nodes can be deleted while the loop runs. The
    // emptied head has no first node and ends right after its own four addresses and mark byte, at
    // h + 33.
    for (KoInt64 x : order()) EXPECT_TRUE(ch->D_DATA(x, Info::DELETE_DATA));
    EXPECT_EQ(ch->G_A(h, Info::HD_FIRSTDATA), 0);
    EXPECT_EQ(ch->G_A(h, Info::HD_END), h + 4 * 8 + 1);
}

TEST_F(KoDatabaseTest, RecognitionOfANewFile) {
    KoChannel* ch = Fresh();
    // Mode 1 is given a node's start and mode 2 the address just past it: the head at 31 is 4 * 8
    // + 1 = 33 bytes long and so answers to 64 in mode 2. An address inside a node, such as 320,
    // is no node.
    struct {
        KoInt64 mode, address, kind;
    } cases[] = {
        {1, 31, Info::TABLE_HD},   {2, 64, Info::TABLE_HD}, {1, 319, Info::DATA_AD},
        {2, 368, Info::DATA_AD},   {1, 0, Info::ISNOTHING}, {1, 705, Info::ISNOTHING},
        {1, 320, Info::ISNOTHING}, {1, 1, Info::ISNOTHING},
    };
    for (auto& c : cases) EXPECT_EQ(ch->G_T(c.mode, c.address), KoInt64(c.kind)) << c.address;
    EXPECT_EQ(ch->CK(1, 31), 0);
    EXPECT_EQ(ch->CK(1, 319), 0);
    KoInt64 rd = ch->P_D(31, Info::DATA_RD);
    EXPECT_EQ(ch->G_T(1, rd), KoInt64(Info::DATA_RD));
    EXPECT_EQ(ch->CK(1, rd), KoInt64(Info::ISNOTHING));
    EXPECT_EQ(ch->G_EN(), 0);
}

// Values of every shape, many of them starting with "&" and with lengths that land on a
// list-head mark (31, 64, 79 ...): each must stay a content node and its record intact.
TEST_F(KoDatabaseTest, ContentStartingWithTheDataMarkStaysContent) {
    KoChannel* ch = Fresh();
    KoInt64 rec = ch->P_D(ch->G_TA(4), Info::DATA_LD);
    std::vector<std::string> values;
    // A fixed seed gives the same bytes on each run, so a failure can be repeated. The bytes are
    // taken from bit 16 up because the low bits of such a generator repeat after a few steps.
    unsigned seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (KoInt64 n : {1, 8, 9, 16, 31, 33, 64, 79, 112, 127, 175, 223, 271, 319, 400}) {
        std::string v(static_cast<std::size_t>(n), '\0');
        for (char& b : v) b = static_cast<char>(next() >> 16);
        // Each length is used twice, once starting with '&' and once with 0x5E, which is '^', the
        // mark of a list head; 15 lengths give 30 slots.
        v[0] = '&';
        values.push_back(v);
        v[0] = static_cast<char>(0x5E);
        values.push_back(v);
    }
    for (std::size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(ch->P_C(rec, i + 1, values[i].data(), values[i].size()), 1);
    EXPECT_EQ(ch->CK(1, rec), 0);
    KoInt64 lds = ch->G_A(rec, Info::LD_LDS);
    KoCollection all;
    ch->G_AL(Info::ADDRESSARRAYCOPY_ALL_PD_FROM_HD, lds, &all);
    for (KoInt64 i = 0; i < all.Count(); ++i) {
        KoInt64 slot = static_cast<KoInt64>(all.GetElement(i));
        EXPECT_EQ(ch->G_T(1, slot), KoInt64(Info::DATA_CD));
        KoInt64 data = ch->G_A(slot, Info::CD_DATA);
        // Stepping back 41 bytes from the content leads to the node that holds it, which must be
        // recognised as content whatever the bytes inside look like.
        EXPECT_EQ(ch->G_T(1, data - 5 * 8 - 1), KoInt64(Info::DATA_CD));  // the moved run's node
    }
    // From here on the fixture's channel is used, because ch was taken before the file was opened
    // again.
    ASSERT_TRUE(Reopen());
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::string out(values[i].size(), '\0');
        ASSERT_EQ(channel->G_C_L(rec, i + 1), values[i].size());
        channel->G_C(rec, static_cast<KoInt64>(i + 1), out.data());
        EXPECT_EQ(out, values[i]);
    }
}

TEST_F(KoDatabaseTest, SysInfoAndChannelKinds) {
    KoChannel* ch = Fresh();
    KoDbSysInfo* info = ch->GetSysInfo();
    EXPECT_EQ(info->DatabaseVersion, 5);
    EXPECT_EQ(info->AddrMode, 3);
    EXPECT_EQ(info->FileMode, 3);
    EXPECT_EQ(info->WriteProtect, 0);
    EXPECT_EQ(info->Rollback, 0);
    KoChannel::Recycle(&info);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(ch->GetAddrLength(), 8);
    ASSERT_TRUE(Create(At("m2"), 2, true));
    KoChannel* m2 = Open(At("m2"));
    EXPECT_EQ(m2->GetAddrLength(), 4);
    KoChannel::Close(&m2);
    EXPECT_EQ(m2, nullptr);
    std::u16string bad = KoDatabaseException::ErrorCodeToMessage(0x3030000);
    EXPECT_EQ(bad, u"BadStruct");
    EXPECT_EQ(std::u16string(KoDatabaseException::ErrorCodeToMessage(0x3031300)), u"BAD_PARAMETER");
}

// The exception's own codes and every error code of the engine have their messages; a
// code the database does not know stays "Unknown Exception".
TEST(KoDatabaseExceptionTest, EveryCodeOfTheDatabaseHasItsMessage) {
    struct {
        KoInt64 code;
        std::u16string message;
    } cases[] = {
        {0x100, u"ArgumentOutOfRange"},
        {0x200, u"UnknownNodeType"},
        {0x600, u"CreateFailedTableAlreadyExists"},
        {0x3030000, u"BadStruct"},
        {0x3010100, u"ERR_FILE_ACCESS: the database file is in use by another process"},
        {0x3031300, u"BAD_PARAMETER"},
        {0x3031200, u"CHAR_ERROR"},
        {0x3030900, u"PD_LD_ERROR"},
        {0x40100, u"WRITE_FAILED"},
        {0x40101, u"WRITE_ERROR_WRITEPROTECT"},
        {0x50200, u"ROLLBACK_ERROR_ROLLBACKOFF"},
        {0x7020000, u"DATA_UNKNOWN"},
        {0x3031800, u"ERROR_FILE_WRITE"},
        {0x3031900, u"ERROR_FILE_READ"},
        {0x3090400, u"ERROR_ABORT"},
        {0, u"Unknown Exception"},
        {0x3031A00, u"Unknown Exception"},
        {-1, u"Unknown Exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(std::u16string(KoDatabaseException::ErrorCodeToMessage(c.code)), c.message);
        KoDatabaseException* e =
            KoExceptionFactory::CreateDatabaseException(static_cast<KoUInt64>(c.code));
        KoString* m = e->GetMsg();
        // The factory puts a space in front of the message, and for code 0 it leaves the text
        // empty although ErrorCodeToMessage has a message for it.
        EXPECT_EQ(std::u16string(m->GetPointer(), static_cast<std::size_t>(m->GetLength())),
                  c.code == 0 ? u"" : u" " + c.message);
        // Recycle takes the address of a KoException pointer. The address of a derived pointer
        // does not convert to that, so the base pointer needs a variable of its own.
        KoException* thrown = e;
        KoExceptionFactory::Recycle(&thrown);
    }
}

// What a pool of a derived kind reaches: the code constructor and NewObject with a code
// start from the code's message and the code.
class DatabaseExceptionKind : public KoDatabaseException {
public:
    // The class lets the test call NewObject and DeleteObject from a derived class; what Make
    // returns must go back through Free.
    static KoDatabaseException* Make(KoInt64 code) { return NewObject(code); }
    static void Free(KoDatabaseException* e) { DeleteObject(e); }
};

TEST(KoDatabaseExceptionTest, MadeWithACodeCarriesItsMessage) {
    struct {
        KoInt64 code;
        std::u16string message;
    } cases[] = {{0x3030000, u"BadStruct"},
                 {0x600, u"CreateFailedTableAlreadyExists"},
                 {0x3031300, u"BAD_PARAMETER"}};
    for (const auto& c : cases) {
        KoDatabaseException* e = DatabaseExceptionKind::Make(c.code);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->GetCode(), c.code);
        KoString* m = e->GetMsg();
        EXPECT_EQ(std::u16string(m->GetPointer(), static_cast<std::size_t>(m->GetLength())),
                  c.message);
        DatabaseExceptionKind::Free(e);
    }
}

}  // namespace
