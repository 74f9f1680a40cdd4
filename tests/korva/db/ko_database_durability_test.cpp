// What the database promises across processes, crashes, full disks and damaged files.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "korva/core/ko_collection.h"
#include "korva/db/ko_database.h"
#include "korva/db/ko_db_engine_internal.h"
#include "korva/db/ko_db_table.h"
#include "tests/child_support.h"
#include "tests/korva/db/db_test_support.h"

using namespace dbtest;

namespace {

class KoDatabaseDurabilityTest : public DbTest {
protected:
    void TearDown() override {
        KoDbTestHighestAddress = 0;
        KoDbTestCacheLimit = 0;
        KoDbTestAfterWriteBack = nullptr;
        KoDbTestAfterLog = nullptr;
        DbTest::TearDown();
    }
    std::string LogFile() const { return (root / ".kodb" / "t.db.log").string(); }
    // Whether the log beside the file holds a commit (a spent one has lost its magic).
    bool LogHolds() const {
        std::string log = filetest::fs::exists(LogFile()) ? ReadBytes(LogFile()) : "";
        return log.compare(0, 8, "KODBLOG1") == 0;
    }
    // Appends a record to tree 4 whose first slot holds value; false when refused.
    static bool AddRow(KoChannel* ch, KoInt64 value) {
        KoInt64 rec = ch->P_D(ch->G_TA(4), Info::DATA_LD);
        return rec > 0 && ch->P_C(rec, 1, &value, sizeof value) == 1;
    }
    // The values of tree 4, each record checked; -1 in place of a damaged one.
    static std::vector<KoInt64> Rows(KoChannel* ch) {
        KoCollection c;
        ch->G_AL(Info::ADDRESSARRAYCOPY_PD_FROM_HD, ch->G_TA(4), &c);
        std::vector<KoInt64> out;
        for (KoInt64 i = 0; i < c.Count(); ++i) {
            KoInt64 rec = static_cast<KoInt64>(c.GetElement(i)), v = -1;
            if (ch->CK(1, rec) == 0 && ch->G_C_L(rec, 1) == sizeof v) ch->G_C(rec, 1, &v);
            out.push_back(v);
        }
        return out;
    }
    static std::vector<KoInt64> Upto(KoInt64 n) {
        std::vector<KoInt64> v;
        for (KoInt64 i = 0; i < n; ++i) v.push_back(i);
        return v;
    }
    // Runs body in a child process; its exit code.
    template <class F>
    static int InChild(F body) {
        pid_t pid = fork();
        if (pid == 0) _exit(body());
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }
};

TEST_F(KoDatabaseDurabilityTest, OneEnginePerFileInAProcess) {
    KoChannel* a = Fresh();
    std::string other = (root / "." / "t.db").string();
    KoChannel* b = Open(other);
    ASSERT_TRUE(AddRow(a, 42));
    EXPECT_EQ(Rows(b), std::vector<KoInt64>{42});  // the same cache, not a second copy
    ASSERT_TRUE(AddRow(b, 43));
    KoChannel::Close(&b);
    EXPECT_EQ(Rows(a), (std::vector<KoInt64>{42, 43}));
    ASSERT_TRUE(Reopen());
    EXPECT_EQ(Rows(channel), (std::vector<KoInt64>{42, 43}));
}

TEST_F(KoDatabaseDurabilityTest, AnotherProcessIsKeptOut) {
    Fresh();
    KoChannel::Close(&channel);
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    pid_t pid = fork();
    if (pid == 0) {
        KoChannel* held = Open(path);
        char c = 1;
        if (write(up[1], &c, 1) != 1) _exit(2);
        if (read(down[0], &c, 1) != 1) _exit(3);
        KoChannel::Close(&held);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(up[0], &c, 1), 1);
    // The engine's code, with a message that says the file is in use.
    std::u16string message;
    KoInt64 code = -1;
    try {
        Open(path);
    } catch (KoException* e) {
        code = e->GetCode();
        message.assign(e->GetMsg()->GetPointer(),
                       static_cast<std::size_t>(e->GetMsg()->GetLength()));
        KoExceptionFactory::Recycle(&e);
    }
    EXPECT_EQ(code, KoInt64(Info::ERR_FILE_ACCESS));
    EXPECT_EQ(message, u" ERR_FILE_ACCESS: the database file is in use by another process");
    ASSERT_EQ(write(down[1], &c, 1), 1);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    channel = Open(path);
    EXPECT_NE(channel, nullptr);
    for (int fd : {up[0], up[1], down[0], down[1]}) close(fd);
}

// A forked child is another process: the file its parent holds open is refused to it, as
// to any other process, and the file gets the parent's rows only.
TEST_F(KoDatabaseDurabilityTest, AForkedChildIsKeptOutOfItsParentsFile) {
    Fresh();
    for (KoInt64 i = 0; i < 3; ++i) ASSERT_TRUE(AddRow(channel, i));
    int code = InChild([&] {
        KoChannel* ch = nullptr;
        KoInt64 refused = CodeOf([&] { ch = Open(path); });
        if (ch) {
            for (KoInt64 i = 0; i < 50; ++i) AddRow(ch, 1000 + i);
            ch->SYNC();
            KoChannel::Close(&ch);
        }
        return refused == KoInt64(Info::ERR_FILE_ACCESS) ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    for (KoInt64 i = 3; i < 6; ++i) ASSERT_TRUE(AddRow(channel, i));
    ASSERT_TRUE(Reopen());
    EXPECT_EQ(Rows(channel), Upto(6));
}

// A child that closes the channel it inherited leaves the file to its parent: it writes back
// none of the parent's changes and does not end the parent's journal.
TEST_F(KoDatabaseDurabilityTest, AForkedChildsCloseLeavesItsParentsFileAlone) {
    Fresh();
    for (KoInt64 i = 0; i < 3; ++i) ASSERT_TRUE(AddRow(channel, i));
    ASSERT_EQ(channel->SYNC(), 0);
    for (KoInt64 i = 3; i < 6; ++i) ASSERT_TRUE(AddRow(channel, i));  // not yet written back
    auto logBytes = [&] {
        return filetest::fs::exists(LogFile()) ? ReadBytes(LogFile()) : std::string();
    };
    const std::string file = ReadBytes(path), log = logBytes();
    int code = InChild([&] {
        KoChannel::Close(&channel);
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadBytes(path), file);
    EXPECT_EQ(logBytes(), log);
    ASSERT_TRUE(Reopen());
    EXPECT_EQ(Rows(channel), Upto(6));
}

// A child that lives on holds no claim on its parent's file: the parent closes it and
// opens it again at once.
// Also a child whose fork steps have not run yet (made here without them), which still
// holds copies of the descriptors: the parent's close lets go of the lock all the same.
TEST_F(KoDatabaseDurabilityTest, AParentReopensItsFileWhileAChildLives) {
    for (bool withSteps : {true, false}) {
        SCOPED_TRACE(withSteps ? "fork" : "no fork steps");
        Fresh(withSteps ? "t.db" : "u.db");
        ASSERT_TRUE(AddRow(channel, 1));
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::fflush(nullptr);
        pid_t pid = withSteps ? fork()
                              : static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr,
                                                           nullptr, nullptr));
        if (pid == 0) {
            close(gate[1]);
            char c;
            _exit(read(gate[0], &c, 1) == 0 ? 0 : 1);  // until the parent lets go
        }
        ASSERT_GT(pid, 0);
        close(gate[0]);
        KoChannel::Close(&channel);
        KoInt64 code = CodeOf([&] { channel = Open(path); });
        close(gate[1]);
        EXPECT_EQ(childtest::EndOf(pid), 0);
        EXPECT_EQ(code, -1);  // nothing thrown
        ASSERT_NE(channel, nullptr);
        EXPECT_EQ(Rows(channel), std::vector<KoInt64>{1});
    }
}

// A commit writes the new nodes back and flushes the file, then writes and flushes the log
// of the changed bytes of the committed file (the commit point), then writes those in
// place. A crash before the log is complete (a torn log fails its checksum) leaves the
// last commit; one after it is completed from the log at the next open.
TEST_F(KoDatabaseDurabilityTest, ACrashInACommitEndsAtOneCommitOrTheOther) {
    struct {
        const char* where;
        bool logged, torn;
    } cases[] = {{"after the write-back", false, false},
                 {"after the log", true, false},
                 {"inside the log", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        Fresh();
        KoChannel::Close(&channel);
        int code = InChild([&] {
            KoChannel* ch = Open(path);
            for (KoInt64 i = 0; i < 3; ++i)
                if (!AddRow(ch, i)) return 1;
            if (ch->SYNC() != 0) return 2;
            for (KoInt64 i = 3; i < 6; ++i)
                if (!AddRow(ch, i)) return 3;
            if (c.logged)
                KoDbTestAfterLog = [] { _exit(0); };  // committed, not yet written in place
            else
                KoDbTestAfterWriteBack = [] { _exit(0); };  // the new nodes written, not flushed
            ch->SYNC();
            return 4;
        });
        ASSERT_EQ(code, 0);
        EXPECT_TRUE(LogHolds());  // the first commit's log, or the second's
        if (c.torn) {
            // One byte of the second commit's log never reached the disk.
            std::string log = ReadBytes(LogFile());
            ASSERT_GT(log.size(), 100u);
            log[100] = static_cast<char>(log[100] ^ 0x5A);
            WriteBytes(LogFile(), log);
        }
        KoInt64 kept = c.logged && !c.torn ? 6 : 3;
        ASSERT_TRUE(Reopen());
        EXPECT_EQ(Rows(channel), Upto(kept));
        EXPECT_EQ(channel->CK(1, channel->G_TA(4)), 0);
        EXPECT_FALSE(LogHolds());  // applied once, never again
        EXPECT_TRUE(AddRow(channel, kept));
        EXPECT_EQ(channel->SYNC(), 0);
        ASSERT_TRUE(Reopen());
        EXPECT_EQ(Rows(channel), Upto(kept + 1));
        KoChannel::Close(&channel);
        filetest::fs::remove(path);
    }
}

// A closed file needs nothing beside it: its log is spent.
TEST_F(KoDatabaseDurabilityTest, ClosingEmptiesTheLog) {
    Fresh();
    ASSERT_TRUE(AddRow(channel, 0));
    ASSERT_EQ(channel->SYNC(), 0);
    EXPECT_TRUE(LogHolds());
    ASSERT_TRUE(AddRow(channel, 1));
    KoChannel::Close(&channel);
    EXPECT_FALSE(LogHolds());
    ASSERT_TRUE(Reopen());
    EXPECT_EQ(Rows(channel), Upto(2));
}

// A log that does not belong to the file as it stands (its database length is neither
// the one before nor the one after that commit) is never applied.
TEST_F(KoDatabaseDurabilityTest, AForeignLogIsLeftAlone) {
    Fresh();
    KoChannel::Close(&channel);
    int code = InChild([&] {
        KoChannel* ch = Open(path);
        if (!AddRow(ch, 0)) return 1;
        KoDbTestAfterLog = [] { _exit(0); };
        ch->SYNC();
        return 2;
    });
    ASSERT_EQ(code, 0);
    std::string log = ReadBytes(LogFile());
    ASSERT_GT(log.size(), 0u);
    // The file moves on without the log: a fresh file of the same name.
    filetest::fs::remove(path);
    filetest::fs::remove(LogFile());
    ASSERT_TRUE(Create(path, 3, false));
    channel = Open(path);
    for (KoInt64 i = 10; i < 14; ++i) ASSERT_TRUE(AddRow(channel, i));
    KoChannel::Close(&channel);
    WriteBytes(LogFile(), log);
    ASSERT_TRUE(Reopen());
    EXPECT_EQ(Rows(channel), (std::vector<KoInt64>{10, 11, 12, 13}));
}

// A renamed file takes along what it still needs: a log that holds a commit follows it to
// its new name, a spent one is removed, and a stale log under the new name is never
// replayed onto it. An existing target is never replaced.
TEST_F(KoDatabaseDurabilityTest, ARenamedFileTakesItsPendingCommitAlong) {
    auto rename = [](const std::string& from, const std::string& to) {
        KoString a(from.c_str()), b(to.c_str());
        return filetest::CodeOf([&] { KoChannel::Rename(&a, &b); });
    };
    const std::string moved = At("moved.db"), movedLog = (root / ".kodb" / "moved.db.log").string();
    struct {
        const char* name;
        bool crashed;  // after the second commit's log reached the disk
    } cases[] = {{"closed", false}, {"crashed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        for (KoInt64 i = 0; i < 3; ++i) ASSERT_TRUE(AddRow(channel, i));
        ASSERT_EQ(channel->SYNC(), 0);
        KoChannel::Close(&channel);
        int code = InChild([&] {
            KoChannel* ch = Open(path);
            for (KoInt64 i = 3; i < 6; ++i)
                if (!AddRow(ch, i)) return 1;
            if (c.crashed) KoDbTestAfterLog = [] { _exit(0); };
            if (ch->SYNC() != 0) return 2;
            KoChannel::Close(&ch);
            return 0;
        });
        ASSERT_EQ(code, 0);
        ASSERT_TRUE(filetest::fs::exists(LogFile()));
        ASSERT_EQ(LogHolds(), c.crashed);

        WriteBytes(At("taken.db"), "x");
        EXPECT_GT(rename(path, At("taken.db")), 0);
        EXPECT_EQ(ReadBytes(At("taken.db")), "x");
        EXPECT_EQ(LogHolds(), c.crashed);

        WriteBytes(movedLog, "KODBLOG1 stale");
        EXPECT_EQ(rename(path, moved), -1);
        EXPECT_FALSE(filetest::fs::exists(path));
        EXPECT_FALSE(filetest::fs::exists(LogFile()));
        std::string log = filetest::fs::exists(movedLog) ? ReadBytes(movedLog) : "";
        EXPECT_EQ(log.compare(0, 8, "KODBLOG1") == 0 && log.size() > 14, c.crashed);
        KoChannel* ch = Open(moved);
        EXPECT_EQ(Rows(ch), Upto(6));
        KoChannel::Close(&ch);
        for (const std::string& f : {moved, movedLog, At("taken.db")}) filetest::fs::remove(f);
    }
}

// The side file of pre-images that the engine wrote before it kept a log: a write-back
// that crashed before its flush is still rolled back to the last sync.
TEST_F(KoDatabaseDurabilityTest, APreImageSideFileIsStillRolledBack) {
    Fresh();
    ASSERT_TRUE(AddRow(channel, 0));
    KoChannel::Close(&channel);
    std::string synced = ReadBytes(path);
    ASSERT_TRUE(Reopen());
    ASSERT_TRUE(AddRow(channel, 1));
    KoChannel::Close(&channel);
    std::string torn = ReadBytes(path);
    ASSERT_NE(torn, synced);
    // Every 64-byte chunk of the synced size that differs, as the old write-back saved them.
    std::string side = "KODBPRE1";
    auto le = [](std::string& out, KoUInt64 v) {
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    std::vector<std::pair<KoUInt64, std::string>> chunks;
    for (std::size_t c = 0; c < synced.size(); c += 64) {
        std::string was = synced.substr(c, 64);
        if (torn.compare(c, was.size(), was) != 0) chunks.emplace_back(c, was);
    }
    le(side, synced.size());
    le(side, chunks.size());
    for (auto& [offset, bytes] : chunks) {
        le(side, offset);
        le(side, bytes.size());
        side += bytes;
    }
    KoUInt64 h = 0xcbf29ce484222325ull;
    for (char b : side) h = (h ^ static_cast<unsigned char>(b)) * 0x100000001b3ull;
    le(side, h);
    WriteBytes((root / ".kodb" / "t.db.pre").string(), side);
    ASSERT_TRUE(Reopen());
    EXPECT_EQ(Rows(channel), Upto(1));
    EXPECT_FALSE(filetest::fs::exists(root / ".kodb" / "t.db.pre"));
    KoChannel::Close(&channel);
    EXPECT_EQ(ReadBytes(path), synced);
}

// Blocks written back before a commit (a cache smaller than the changes) hold the changed
// bytes of the committed file in memory: read again they show the new values, and a crash
// before the log leaves the file as it was committed.
TEST_F(KoDatabaseDurabilityTest, BlocksWrittenBackBeforeTheCommit) {
    constexpr KoInt64 Count = 12000;  // about 7 MB, past a cache of two 2 MiB blocks
    Fresh();
    for (KoInt64 i = 0; i < Count; ++i) ASSERT_TRUE(AddRow(channel, i));
    KoChannel::Close(&channel);
    std::string committed = ReadBytes(path);
    struct {
        const char* what;
        int crash;  // 0 none, 1 before the log, 2 after it
    } cases[] = {{"no crash", 0}, {"crash before the log", 1}, {"crash after the log", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(path, committed);
        int code = InChild([&] {
            KoDbTestCacheLimit = 2 * 0x200000;
            KoChannel* ch = Open(path);
            KoCollection rows;
            ch->G_AL(Info::ADDRESSARRAYCOPY_PD_FROM_HD, ch->G_TA(4), &rows);
            if (rows.Count() != Count) return 1;
            // Every 97th row rewritten and every 101st unlinked, across the whole file, twice
            // over, so that blocks are written back and read again in between.
            for (int pass = 0; pass < 2; ++pass)
                for (KoInt64 i = 0; i < Count; i += 97) {
                    KoInt64 v = i + 100000 * (pass + 1);
                    if (ch->P_C(static_cast<KoInt64>(rows.GetElement(i)), 1, &v, sizeof v) != 1)
                        return 2;
                }
            for (KoInt64 i = 1; i < Count; i += 101)
                if (i % 97 != 0 &&
                    !ch->D_DATA(static_cast<KoInt64>(rows.GetElement(i)), Info::DELETE_DATA))
                    return 3;
            std::vector<KoInt64> seen = Rows(ch);
            std::vector<KoInt64> want;
            for (KoInt64 i = 0; i < Count; ++i)
                if (i % 97 == 0)
                    want.push_back(i + 200000);
                else if (i % 101 != 1)
                    want.push_back(i);
            if (seen != want) return 4;
            if (c.crash == 1) KoDbTestAfterWriteBack = [] { _exit(0); };
            if (c.crash == 2) KoDbTestAfterLog = [] { _exit(0); };
            if (ch->SYNC() != 0) return 5;
            KoChannel::Close(&ch);
            return 0;
        });
        ASSERT_EQ(code, 0);
        ASSERT_TRUE(Reopen());
        std::vector<KoInt64> want;
        for (KoInt64 i = 0; i < Count; ++i)
            if (c.crash == 1)
                want.push_back(i);
            else if (i % 97 == 0)
                want.push_back(i + 200000);
            else if (i % 101 != 1)
                want.push_back(i);
        EXPECT_EQ(Rows(channel), want);
        EXPECT_EQ(channel->CK(1, channel->G_TA(4)), 0);
        KoChannel::Close(&channel);
    }
}

// Rows spread over many cache pages: a change at the head and one at the tail of the
// file reach the disk (or are rolled back by a crash) without disturbing the pages between.
TEST_F(KoDatabaseDurabilityTest, ChangesFarApartInALargeFile) {
    constexpr KoInt64 Count = 600;
    struct {
        bool crash;
        KoInt64 first, last;
    } cases[] = {{false, 1000, 2000}, {true, 0, Count - 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.crash);
        Fresh();
        for (KoInt64 i = 0; i < Count; ++i) ASSERT_TRUE(AddRow(channel, i));
        ASSERT_EQ(channel->SYNC(), 0);
        KoChannel::Close(&channel);
        int code = InChild([&] {
            KoChannel* ch = Open(path);
            KoCollection rows;
            ch->G_AL(Info::ADDRESSARRAYCOPY_PD_FROM_HD, ch->G_TA(4), &rows);
            if (rows.Count() != Count) return 1;
            KoInt64 head = 1000, tail = 2000;
            if (ch->P_C(static_cast<KoInt64>(rows.GetElement(0)), 1, &head, sizeof head) != 1 ||
                ch->P_C(static_cast<KoInt64>(rows.GetElement(Count - 1)), 1, &tail, sizeof tail) !=
                    1)
                return 2;
            if (c.crash) KoDbTestAfterWriteBack = [] { _exit(0); };
            if (ch->SYNC() != 0) return 3;
            KoChannel::Close(&ch);
            return 0;
        });
        ASSERT_EQ(code, 0);
        ASSERT_TRUE(Reopen());
        std::vector<KoInt64> want = Upto(Count);
        want.front() = c.first;
        want.back() = c.last;
        EXPECT_EQ(Rows(channel), want);
        KoChannel::Close(&channel);
        filetest::fs::remove(path);
    }
}

TEST_F(KoDatabaseDurabilityTest, AFailedWriteBackIsReported) {
    Fresh();
    ASSERT_TRUE(AddRow(channel, 0));
    ASSERT_EQ(channel->SYNC(), 0);
    KoChannel::Close(&channel);
    KoInt64 size = static_cast<KoInt64>(filetest::fs::file_size(path));
    // A file size limit plays a full disk: writes stop short with EFBIG.
    int code = InChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        KoChannel* ch = Open(path);
        struct rlimit limit = {static_cast<rlim_t>(size + 3000), static_cast<rlim_t>(size + 3000)};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
        for (KoInt64 i = 1; i < 200; ++i)
            if (!AddRow(ch, i)) return 2;
        if (ch->SYNC() != -1) return 3;
        // A full disk is told apart by its own code: it is no sign of damage in the file.
        if (ch->G_LE() != KoInt64(Info::ERROR_LOW_DESKFREE)) return 4;
        if (CodeOf([&] { KoChannel::Close(&ch); }) != KoInt64(Info::ERROR_LOW_DESKFREE)) return 5;
        return 0;
    });
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(Reopen());
    EXPECT_EQ(Rows(channel), Upto(1));  // the last synced state, intact
}

// A write-back or flush that fails for another reason than room keeps ERROR_FILE_WRITE, at
// the flush and at the close.
TEST_F(KoDatabaseDurabilityTest, OnlyAFullDiskCountsAsLowDiskFree) {
    Fresh();
    ASSERT_TRUE(AddRow(channel, 0));
    // The test hook throws where it stops a flush: a failure that tells nothing of room.
    KoDbTestAfterWriteBack = [] {
        throw KoExceptionFactory::CreateIOException(KoIOExceptionCode::WriteFailed);
    };
    EXPECT_EQ(channel->SYNC(), -1);
    EXPECT_EQ(channel->G_LE(), KoInt64(Info::ERROR_FILE_WRITE));
    EXPECT_EQ(CodeOf([&] { KoChannel::Close(&channel); }), KoInt64(Info::ERROR_FILE_WRITE));
    KoDbTestAfterWriteBack = nullptr;
    ASSERT_TRUE(Reopen());
    EXPECT_TRUE(Rows(channel).empty());  // the last synced state: no row
}

TEST_F(KoDatabaseDurabilityTest, KilledWritersLoseNoSyncedRow) {
    Fresh();
    KoChannel::Close(&channel);
    std::mt19937 random(7);
    KoInt64 synced = 0;
    for (int round = 0; round < 30; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            KoChannel* ch = Open(path);
            for (KoInt64 i = static_cast<KoInt64>(Rows(ch).size());; ++i) {
                if (!AddRow(ch, i) || ch->SYNC() != 0) _exit(1);
                if (write(fds[1], &i, sizeof i) != sizeof i) _exit(2);
            }
        }
        close(fds[1]);
        // Kill the writer after a few synced rows, somewhere in its next row.
        int wait = static_cast<int>(random() % 4) + 1;
        KoInt64 last = -1;
        for (int i = 0; i < wait; ++i)
            ASSERT_EQ(read(fds[0], &last, sizeof last), KoInt64(sizeof last));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        KoInt64 more = 0;
        while (read(fds[0], &more, sizeof more) == sizeof more) last = more;
        close(fds[0]);
        synced = last + 1;
        ASSERT_TRUE(Reopen());
        std::vector<KoInt64> rows = Rows(channel);
        ASSERT_GE(static_cast<KoInt64>(rows.size()), synced) << "round " << round;
        ASSERT_EQ(rows, Upto(static_cast<KoInt64>(rows.size()))) << "round " << round;
        EXPECT_EQ(channel->CK(1, channel->G_TA(4)), 0);
        KoChannel::Close(&channel);
    }
}

TEST_F(KoDatabaseDurabilityTest, TheHighestAddressEndsWriting) {
    Fresh();
    KoChannel::Close(&channel);
    KoDbTestHighestAddress = 1000;
    KoChannel* ch = Reopen();
    KoInt64 cd = ch->P_D(31, Info::DATA_CD), last = 0;
    for (int i = 0; i < 2; ++i) EXPECT_GT(last = ch->P_D(31, Info::DATA_AD), 0);
    EXPECT_EQ(ch->G_EN(), 0);
    EXPECT_EQ(ch->P_D(31, Info::DATA_AD), -1);  // would end past 1000
    EXPECT_EQ(ch->G_WS(), 1);
    EXPECT_EQ(ch->G_LE(), KoInt64(Info::WRITE_ERROR_WRITEPROTECT));
    EXPECT_EQ(ch->G_EN(), 1);  // the first refusal counts too
    // Every later write is refused, reported by its result and recorded.
    const char v[] = "x";
    struct {
        const char* what;
        std::function<bool()> failed;
    } refusals[] = {
        {"P_A", [&] { return ch->P_A(last, Info::AD_FREE, 5) == 0; }},
        {"P_HD", [&] { return ch->P_HD() == 0; }},
        {"P_D", [&] { return ch->P_D(31, Info::DATA_CD) == -1; }},
        {"P_C", [&] { return ch->P_C(cd, Info::CD_DATA, v, 1) == 0; }},
        {"D_DATA", [&] { return !ch->D_DATA(last, Info::DELETE_DATA); }},
        {"MT", [&] { return ch->MT(last, ch->G_TA(1)) == -1; }},
    };
    for (auto& r : refusals) {
        KoInt64 before = ch->G_EN();
        EXPECT_TRUE(r.failed()) << r.what;
        EXPECT_GT(ch->G_EN(), before) << r.what;
    }
    EXPECT_EQ(ch->CK(1, last), 0);
}

TEST_F(KoDatabaseDurabilityTest, DamagedFilesAreReadSafely) {
    KoChannel* ch = Fresh();
    KoInt64 h = ch->P_HD();
    std::vector<KoInt64> ads;
    for (int i = 0; i < 3; ++i) ads.push_back(ch->P_D(h, Info::DATA_AD));
    KoInt64 cd = ch->P_D(h, Info::DATA_CD);
    const char text[] = "hello";
    ch->P_C(cd, Info::CD_DATA, text, 5);
    KoInt64 data = ch->G_A(cd, Info::CD_DATA);
    KoInt64 lastEnd = ch->G_A(cd, Info::DATA_END);
    KoChannel::Close(&channel);
    const std::string good = ReadBytes(path);
    const KoInt64 A = 8;

    struct Patch {
        const char* what;
        KoInt64 at;
        KoInt64 value;
        bool byte;
    } patches[] = {
        {"next cycle", lastEnd - A, ads[0], false},
        {"prev cycle", ads[1] + 1, ads[1] + 6 * A + 1, false},
        {"huge length", data - A, 0x7fffffff00000000, false},
        {"length past node", data - A, 4000, false},
        {"data address out", cd + 1 + 3 * A, 0x7fffffffffff, false},
        {"data address header", cd + 1 + 3 * A, 9, false},
        {"wrong mark", ads[1], 'x', true},
        {"wrong end", ads[2] + 6 * A + 1, '^', true},
        // Links past any position a file can have: steps from them must not overflow.
        {"next lowest", lastEnd - A, INT64_MIN, false},
        {"next highest", lastEnd - A, INT64_MAX, false},
        {"end lowest", ads[1] + 1 + 2 * A, INT64_MIN, false},
        {"end highest", ads[1] + 1 + 2 * A, INT64_MAX, false},
        {"prev lowest", ads[2] + 1, INT64_MIN, false},
        {"first highest", h + 1 + A, INT64_MAX, false},
    };
    for (auto& p : patches) {
        Image img(A, 0);
        img.bytes = good;
        if (p.byte)
            img.Byte(p.at, static_cast<int>(p.value));
        else
            img.Addr(p.at, p.value);
        WriteBytes(path, img.bytes);
        ch = Reopen();
        ASSERT_NE(ch, nullptr) << p.what;
        // Every walk ends and no read leaves its node.
        ch->G_CN(h, Info::HD_NODE_COUNT, 0);
        ch->G_CN(h, Info::HD_NODE_COUNT_ALL, 0);
        for (KoInt64 x : ads) {
            ch->G_CN(x, Info::HD_NODE_SN, 0);
            ch->CK(1, x);
        }
        KoCollection all;
        ch->G_AL(Info::ADDRESSARRAYCOPY_ALL_PD_FROM_HD, h, &all);
        EXPECT_LE(all.Count(), KoInt64(good.size()) / 16 + 2) << p.what;
        char out[16] = {};
        KoUInt64 n = ch->G_C_L(cd, Info::CD_DATA);
        if (n <= sizeof out) ch->G_C(cd, Info::CD_DATA, out);
        ch->MV(ads[0], 3);
        ch->CK(1, cd);
        ch->CK(1, h);
        KoChannel::Close(&channel);
    }
    // The checks name the damage.
    struct Expect {
        KoInt64 at, value, node, code;
    } named[] = {
        {data - A, 0x7fffffff00000000, cd, Info::CHAR_ERROR},
        {cd + 1 + 3 * A, 9, cd, Info::CHAR_ERROR},
        {ads[1], 'x', ads[0], Info::NEXT_ERROR},
    };
    for (auto& e : named) {
        Image img(A, 0);
        img.bytes = good;
        if (e.value == 'x')
            img.Byte(e.at, 'x');
        else
            img.Addr(e.at, e.value);
        WriteBytes(path, img.bytes);
        ch = Reopen();
        EXPECT_EQ(ch->CK(1, e.node), e.code);
        KoChannel::Close(&channel);
    }
    Image img(A, 0);
    img.bytes = good;
    img.Addr(data - A, 0x7fffffff00000000);
    WriteBytes(path, img.bytes);
    ch = Reopen();
    char out[8] = {'z'};
    EXPECT_EQ(ch->G_C_L(cd, Info::CD_DATA), 0u);
    EXPECT_EQ(ch->G_LE(), KoInt64(Info::CHAR_ERROR));
    EXPECT_EQ(ch->G_C(cd, Info::CD_DATA, out), -1);
    EXPECT_EQ(out[0], 'z');
}

}  // namespace
