// Database files across fork, with parent threads inside the engine at the fork: a database
// a child inherited is inert there (its operations refused at once, its close waiting for
// nothing), the child asks the file lock, not its copy of the parent's list of open files,
// and files of its own open and take rows.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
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

class KoDatabaseForkTest : public DbTest {
protected:
    void TearDown() override {
        KoDbTestAfterWriteBack = nullptr;
        DbTest::TearDown();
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
};

}  // namespace

// A database a forked child inherited, with a parent thread stopped inside a write-back of
// it at the fork (holding its lock): every operation there is refused at once with
// ERR_FILE_ACCESS, the file being the parent's, and the close ends at once. A file of the
// child's own opens and takes a row. The parent's thread goes on and its rows are kept.
TEST_F(KoDatabaseForkTest, AnInheritedDatabaseRefusesItsOperationsAndClosesAtOnce) {
    std::function<void(KoChannel*)> operations[] = {
        [](KoChannel* ch) { ch->SYNC(); },
        [](KoChannel* ch) { ch->COLLECT(); },
        [](KoChannel* ch) { ch->G_TA(4); },
        [](KoChannel* ch) { ch->P_D(ch->G_TA(4), Info::DATA_LD); },
        [](KoChannel* ch) { ch->G_LE(); },
        [](KoChannel* ch) { ch->CK(1, 1); },
    };
    constexpr int Done = 0, OwnFailed = 1, FirstRefusalMissing = 10;
    static int arrived[2], release[2];
    ASSERT_EQ(pipe(arrived), 0);
    ASSERT_EQ(pipe(release), 0);
    Fresh();
    ASSERT_TRUE(AddRow(channel, 0));
    KoDbTestAfterWriteBack = [] {
        char c = 1;
        if (write(arrived[1], &c, 1) != 1 || read(release[0], &c, 1) != 1) std::abort();
    };
    std::thread syncer([&] { channel->SYNC(); });
    char c;
    ASSERT_EQ(read(arrived[0], &c, 1), 1);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        KoDbTestAfterWriteBack = nullptr;
        for (std::size_t i = 0; i < std::size(operations); i++)
            if (CodeOf([&] { operations[i](channel); }) != KoInt64(Info::ERR_FILE_ACCESS))
                _exit(FirstRefusalMissing + static_cast<int>(i));
        KoChannel::Close(&channel);
        const std::string own = At("own.db");
        KoChannel* ch = nullptr;
        if (!Create(own, 3, false) || CodeOf([&] { ch = Open(own); }) != -1 || !AddRow(ch, 7))
            _exit(OwnFailed);
        KoChannel::Close(&ch);
        _exit(Done);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(childtest::EndOf(pid), Done);
    EXPECT_EQ(write(release[1], "g", 1), 1);
    syncer.join();
    KoDbTestAfterWriteBack = nullptr;
    for (int fd : {arrived[0], arrived[1], release[0], release[1]}) close(fd);
    ASSERT_TRUE(AddRow(channel, 1));
    ASSERT_TRUE(Reopen());
    EXPECT_EQ(Rows(channel), Upto(2));
}

// A forked child asks the file lock, not its copy of its parent's list of open files: it is
// refused the file while the parent holds it (open, or with a parent thread inside its close
// at the fork), and opens it once the parent has closed it.
TEST_F(KoDatabaseForkTest, AForkedChildOpensItsParentsFileOnceTheParentClosedIt) {
    static int arrived[2], release[2];
    for (bool closing : {false, true}) {
        SCOPED_TRACE(closing ? "a parent thread in its close" : "open in the parent");
        Fresh(closing ? "closing.db" : "open.db");
        ASSERT_TRUE(AddRow(channel, 1));  // a change, so that the close writes back
        ASSERT_EQ(pipe(arrived), 0);
        ASSERT_EQ(pipe(release), 0);
        std::thread closer;
        if (closing) {
            KoDbTestAfterWriteBack = [] {
                char c = 1;
                if (write(arrived[1], &c, 1) != 1 || read(release[0], &c, 1) != 1) std::abort();
            };
            closer = std::thread([&] { KoChannel::Close(&channel); });
            char c;
            ASSERT_EQ(read(arrived[0], &c, 1), 1);
        }
        int up[2], down[2];
        ASSERT_EQ(pipe(up), 0);
        ASSERT_EQ(pipe(down), 0);
        enum : int { Done, NotRefused, NoWord, NotOpened };
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            KoDbTestAfterWriteBack = nullptr;
            close(up[0]);
            close(down[1]);
            KoChannel* ch = nullptr;
            if (CodeOf([&] { ch = Open(path); }) != KoInt64(Info::ERR_FILE_ACCESS))
                _exit(NotRefused);
            char c = 1;
            if (write(up[1], &c, 1) != 1 || read(down[0], &c, 1) != 1) _exit(NoWord);
            if (CodeOf([&] { ch = Open(path); }) != -1 || !AddRow(ch, 2)) _exit(NotOpened);
            KoChannel::Close(&ch);
            _exit(Done);
        }
        ASSERT_GT(pid, 0);
        close(up[1]);
        close(down[0]);
        char c = 0;
        pollfd p{up[0], POLLIN, 0};
        bool refused = poll(&p, 1, 10000) == 1 && read(up[0], &c, 1) == 1;
        if (closing) {
            EXPECT_EQ(write(release[1], "g", 1), 1);
            closer.join();
            KoDbTestAfterWriteBack = nullptr;
        } else {
            KoChannel::Close(&channel);
        }
        if (refused) {
            EXPECT_EQ(write(down[1], "g", 1), 1);
        }
        EXPECT_EQ(childtest::EndOf(pid), Done);
        for (int fd : {up[0], down[1], arrived[0], arrived[1], release[0], release[1]}) close(fd);
        ASSERT_TRUE(Reopen());
        EXPECT_EQ(Rows(channel), (std::vector<KoInt64>{1, 2}));
    }
}

// Parent threads stopped inside the engine, one in a write-back of rows it added and one
// in the close of another file, while a child is forked: the child's close of the channel
// and table it inherited waits for nothing they hold, the parent's file stays refused to
// it, and a file of its own opens. Stopped there, no thread is in the allocator at a fork.
TEST_F(KoDatabaseForkTest, ChildrenOfABusyParentCloseWhatTheyInheritedAndGoOn) {
    Fresh();
    ASSERT_GT(KoDbTable::Create(channel, "T"), 0);
    KoDbTable* table = KoDbTable::Open(channel, "T");
    const std::string other = At("other.db");
    ASSERT_TRUE(Create(other, 3, false));
    // Each stopped thread says so on arrived and waits on a release pipe of its own, so
    // that one let go first cannot take the other's turn.
    static int arrived[2], release[2][2];
    static thread_local int stoppedAs = 0;
    ASSERT_EQ(pipe(arrived), 0);
    ASSERT_EQ(pipe(release[0]), 0);
    ASSERT_EQ(pipe(release[1]), 0);
    KoDbTestAfterWriteBack = [] {
        char c = 1;
        if (write(arrived[1], &c, 1) != 1 || read(release[stoppedAs][0], &c, 1) != 1) std::abort();
    };
    constexpr int kChildren = 20;
    std::atomic<bool> stop{false}, refused{false};
    std::thread writer([&] {
        for (KoInt64 n = 0; n < kChildren && !stop; ++n) {
            for (KoInt64 i = 0; i < 5; ++i) AddRow(channel, 5 * n + i);
            channel->SYNC();
        }
    });
    std::thread closer([&] {
        stoppedAs = 1;
        for (KoInt64 n = 0; n < kChildren && !stop; ++n) {
            KoChannel* ch = nullptr;
            if (CodeOf([&] { ch = Open(other); }) != -1) {
                refused = true;  // its own file, held by a child
                return;
            }
            AddRow(ch, n);
            KoChannel::Close(&ch);
        }
    });
    enum : int { Done, NotRefused, OwnRefused };
    std::vector<pid_t> children;
    bool stuck = false;
    for (int n = 0; n < kChildren && !stuck; ++n) {
        for (int stopped = 0; stopped < 2 && !stuck; ++stopped) {
            pollfd p{arrived[0], POLLIN, 0};
            char c;
            stuck = poll(&p, 1, 10000) != 1 || read(arrived[0], &c, 1) != 1;
        }
        if (stuck) break;
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            KoDbTestAfterWriteBack = nullptr;
            KoDbTable::Close(&table);
            KoChannel::Close(&channel);
            if (CodeOf([&] { channel = Open(path); }) != KoInt64(Info::ERR_FILE_ACCESS))
                _exit(NotRefused);
            std::string own = At("child" + std::to_string(n) + ".db");
            KoChannel* ch = nullptr;
            if (!Create(own, 3, false) || CodeOf([&] { ch = Open(own); }) != -1 || !AddRow(ch, n))
                _exit(OwnRefused);
            KoChannel::Close(&ch);
            _exit(Done);
        }
        if (pid > 0) children.push_back(pid);
        for (auto& r : release)
            if (write(r[1], "g", 1) != 1) stuck = true;
    }
    stop = true;
    const std::string all(kChildren, 'g');  // frees whichever thread is stopped
    for (auto& r : release)
        if (stuck && write(r[1], all.data(), all.size()) < 0) std::abort();
    writer.join();
    closer.join();
    KoDbTestAfterWriteBack = nullptr;
    EXPECT_FALSE(stuck);
    EXPECT_FALSE(refused);
    EXPECT_EQ(children.size(), std::size_t{kChildren});
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (std::size_t n = 0; n < children.size(); ++n)
        EXPECT_EQ(childtest::EndOf(children[n], until), Done) << "child " << n;
    KoDbTable::Close(&table);
    for (int fd :
         {arrived[0], arrived[1], release[0][0], release[0][1], release[1][0], release[1][1]})
        close(fd);
    ASSERT_TRUE(Reopen());
    std::vector<KoInt64> rows = Rows(channel);
    std::erase(rows, -1);  // the table's own records
    EXPECT_EQ(rows, Upto(5 * kChildren));
}
