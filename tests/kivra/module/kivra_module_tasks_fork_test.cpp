// Task records in a child forked beside live threads of the parent (the control-panel
// simulator's, a module's recording), or killed as it replaces a damaged month file: run in
// the unsanitized build only.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "kivra/module/kivra_month_file_internal.h"
#include "korva/core/ko_data_type.h"
#include "korva/db/ko_db_engine_internal.h"
#include "tests/kivra/module/task_module_fixture.h"

using namespace tasktest;

// A downloaded list that could not be recorded (a full disk) is recorded when the same list
// comes again, rather than taken as held: a restart would resume the list before it.
TEST_F(TaskRecords, AListThatWasNotRecordedIsRecordedWhenItComesAgain) {
    cpsim::ControlPanel panel;
    const std::string big = "[{\"id\":1,\"x\":\"" + std::string(20000, 'x') + "\"}]";
    panel.Enqueue(Download, cpsim::Reply::Ok(big));
    panel.Enqueue(Download, cpsim::Reply::Ok(big));
    int code = InChild([&] {
        TaskModule m(&panel, 0);
        KoString first(u"[0]");
        m.RecordTask(&first);
        FileSizeLimit limit(fs::file_size(TaskFile(m)) + 1);
        if (!limit.ok) return 1;
        // Filled until a list no longer fits.
        for (int i = 0; i < 20 && CodeOf([&] { m.RecordTask(&first); }) == -1; i++)
            first.Set(("[" + std::to_string(i) + ",\"" + std::string(20000, 'y') + "\"]").c_str());
        if (Update(m) <= 0) return 2;  // not recorded: the download says so
        if (!limit.Lift()) return 3;
        if (Update(m) != -1) return 4;
        KoString out;
        if (!m.GetLastRecordTask(&out)) return 5;
        return Text(&out) == big ? 0 : 6;
    });
    EXPECT_EQ(code, 0);
}

// The recording thread stops in the month file's making, as the database flushes the new
// file; the test hears of it on held and frees it through release.
namespace {
int heldPipe[2], releasePipe[2];
std::atomic<bool> holdNextFlush{false};
void HoldFlush() {
    if (!holdNextFlush.exchange(false)) return;
    char c = 'h';
    if (write(heldPipe[1], &c, 1) != 1 || read(releasePipe[0], &c, 1) != 1) std::abort();
}
}  // namespace

// A child forked while a parent thread makes a month file makes one of its own: it does not
// wait for what the parent's thread held at the fork.
TEST_F(TaskRecords, AChildForkedWhileAMonthFileIsMadeMakesItsOwn) {
    ASSERT_EQ(pipe(heldPipe), 0);
    ASSERT_EQ(pipe(releasePipe), 0);
    TaskModule a(nullptr, 0);
    KoString list(u"[\"a\"]");
    KoDbTestAfterWriteBack = &HoldFlush;
    holdNextFlush = true;
    std::thread writer([&] {
        std::string failed;
        EXPECT_EQ(CodeOf([&] { a.RecordTask(&list); }, &failed), -1) << failed;
    });
    pollfd held{heldPipe[0], POLLIN, 0};
    char c = 0;
    bool stopped = poll(&held, 1, 30000) == 1 && read(heldPipe[0], &c, 1) == 1;
    std::fflush(nullptr);
    pid_t pid = stopped ? fork() : -1;
    if (pid == 0) {
        KoDbTestAfterWriteBack = nullptr;
        // In the folder whose lock the parent's thread holds.
        KoString path(u"PV-GM1.DIR/TASK/child");
        kivra::MonthFile file;
        try {
            constexpr kivra::MonthField fields[] = {{u"TASK", KoDataType::TEXTUTF16LE}};
            file.OpenForAppend(&path, {u"TaskRecord", fields});
            file.Close();
        } catch (KoException*) {
            _exit(1);
        }
        _exit(0);
    }
    int status = -1;
    pid_t ended = 0;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (pid > 0 && (ended = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    bool hung = pid > 0 && ended == 0;
    if (hung) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    c = 'r';
    EXPECT_EQ(write(releasePipe[1], &c, 1), 1);
    writer.join();
    KoDbTestAfterWriteBack = nullptr;
    for (int fd : {heldPipe[0], heldPipe[1], releasePipe[0], releasePipe[1]}) close(fd);
    ASSERT_TRUE(stopped && pid > 0);
    EXPECT_FALSE(hung) << "the child still waited after 10 s";
    EXPECT_TRUE(!hung && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A replace of a damaged month file (its newest row) as the next list is recorded, killed at
// each of its steps: the restarted modules resume the newest list each device's file still
// read, and record and find the next one.
TEST_F(TaskRecords, AKilledReplaceKeepsTheNewestReadableLists) {
    TestClock clock(2030, 12, 15, 12, 0, 0);
    std::string file;
    {
        TaskModule a(nullptr, 0, u"PV00000001"), b(nullptr, 0, u"PV00000002");
        for (const char16_t* list :
             {u"[\"a1\"]", u"[\"b1\"]", u"[\"a2\"]", u"[\"b2\"]", u"[\"a3\"]"}) {
            KoString text(list);
            (list[2] == u'a' ? a : b).RecordTask(&text);
        }
        file = TaskFile(a);
    }
    DamageNewestRow(file);
    const std::string damaged = FileBytes(file);
    for (const auto& [step, name] : ReplaceSteps) {
        SCOPED_TRACE(name);
        fs::remove_all("PV-GM1.DIR");
        fs::remove_all("BAD_SECTOR_OCCUPY");
        WriteBytes(file, damaged);
        EXPECT_TRUE(KilledAt(step, [] {
            TaskModule a(nullptr, 0, u"PV00000001");
            KoString next(u"[\"killed\"]");
            CodeOf([&] { a.RecordTask(&next); });
        }));
        TaskModule a(nullptr, 0, u"PV00000001"), b(nullptr, 0, u"PV00000002");
        KoString out;
        EXPECT_TRUE(a.GetLastRecordTask(&out));
        EXPECT_EQ(Text(&out), "[\"a2\"]");
        EXPECT_TRUE(b.GetLastRecordTask(&out));
        EXPECT_EQ(Text(&out), "[\"b2\"]");
        KoString next(u"[\"next\"]");
        EXPECT_EQ(CodeOf([&] { a.RecordTask(&next); }), -1);
        EXPECT_TRUE(a.GetLastRecordTask(&out));
        EXPECT_EQ(Text(&out), "[\"next\"]");
        EXPECT_TRUE(b.GetLastRecordTask(&out));
        EXPECT_EQ(Text(&out), "[\"b2\"]");
        EXPECT_EQ(FilesIn("BAD_SECTOR_OCCUPY").size(), 1u);
        EXPECT_FALSE(fs::exists("PV-GM1.DIR/TASK/.replacing"));
    }
}
