#pragma once
// Shared pieces of the task-record and sensor tests: a temporary directory made the
// process's current directory (working directories and the directories of moved files are
// relative to it), a test clock that moves both time readings, the rows of a month file
// read back with the database classes as a user would, one byte of a month file damaged,
// the kinds of damage a disk leaves on a whole file, what a damaged file still reads, full
// disks (a file-size limit, or a small tmpfs in a child where one may be mounted), a child
// killed at a step of a replace, and two calls started at once.

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <latch>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kivra/module/kivra_month_file_internal.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_string.h"
#include "korva/db/ko_channel.h"
#include "korva/db/ko_database_exception.h"
#include "korva/db/ko_database_info.h"
#include "korva/db/ko_db_engine_internal.h"
#include "korva/db/ko_db_table.h"
#include "korva/db/ko_node_hd.h"
#include "korva/db/ko_node_ld.h"
#include "korva/db/ko_node_pd.h"
#include "korva/db/ko_table.h"
#include "korva/net/ko_http_client_internal.h"
#include "korva/os/os_system.h"
#include "tests/kivra/module/module_fixture.h"
#include "tests/korva/services/file_test_support.h"

namespace recordtest {

namespace fs = std::filesystem;
using filetest::FileSizeLimit;
using filetest::InChild;
using moduletest::Text;

// Each test runs in a directory of its own, and a failed request is retried by the HTTP
// client without its pauses.
class InTempDir : public ::testing::Test {
protected:
    void SetUp() override {
        korva::SetHttpRetryPause([](KoInt64) {});
        const char* env = std::getenv("KORVA_TEST_TMP");
        fs::path base = env ? env : fs::temp_directory_path();
        fs::create_directories(base);
        std::string pattern = (base / "kivra-records-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        previous = fs::current_path();
        fs::current_path(root);
    }
    void TearDown() override {
        korva::SetHttpRetryPause(nullptr);
        fs::current_path(previous);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // The names of the plain files in a directory (relative to the test's directory).
    static std::vector<std::string> FilesIn(const std::string& dir) {
        std::vector<std::string> names;
        std::error_code e;
        for (const auto& entry : fs::directory_iterator(dir, e))
            if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    static void WriteBytes(const std::string& path, const std::string& bytes) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }

    fs::path root, previous;
};

// Both time readings held still until the test moves them.
class TestClock {
public:
    // Starts at the given local time.
    TestClock(int year, int month, int day, int hour, int minute, int second) {
        std::tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        t.tm_isdst = -1;
        realtime = static_cast<std::int64_t>(std::mktime(&t)) * 1000;
        monotonic = 1000000000;
        previousMonotonic = korva::os::SetMonotonicClock(&Monotonic);
        previousRealtime = korva::os::SetRealtimeClock(&Realtime);
    }
    ~TestClock() {
        korva::os::SetMonotonicClock(previousMonotonic);
        korva::os::SetRealtimeClock(previousRealtime);
    }
    void Advance(std::int64_t ms) {
        realtime += ms;
        monotonic += ms;
    }

private:
    static std::int64_t Monotonic() { return monotonic; }
    static std::int64_t Realtime() { return realtime; }
    static inline std::atomic<std::int64_t> monotonic{0}, realtime{0};
    korva::os::ClockFn previousMonotonic, previousRealtime;
};

// Every row of a month file's table, each field as the table's text of it.
using Row = std::map<std::string, std::string>;
inline std::vector<Row> ReadRows(const std::string& path, const char16_t* table) {
    std::vector<Row> rows;
    std::u16string p(path.begin(), path.end());
    KoChannel* channel = KoChannel::Open(p.c_str());
    KoDbTable* t = KoDbTable::Open(channel, table);
    for (KoInt64 row = t->DataGetFirst(); row != 0; row = t->DataGetNext(row)) {
        Row r;
        for (KoInt64 f = 1; f <= t->FieldCount(); f++) {
            KoString* name = t->GetFieldName(f);
            KoString* value = t->DataGetValueString(row, f);
            r[Text(name)] = Text(value);
            KoDbTable::Recycle(&value);
            KoDbTable::Recycle(&name);
        }
        rows.push_back(r);
    }
    KoDbTable::Close(&t);
    KoChannel::Close(&channel);
    return rows;
}

inline KoInt64 RowCount(const std::string& path, const char16_t* table) {
    std::u16string p(path.begin(), path.end());
    KoChannel* channel = KoChannel::Open(p.c_str());
    KoDbTable* t = KoDbTable::Open(channel, table);
    KoInt64 n = t->DataCount();
    KoDbTable::Close(&t);
    KoChannel::Close(&channel);
    return n;
}

// The field names of a month file's table, in order.
inline std::vector<std::string> FieldsOf(const std::string& path, const char16_t* table) {
    std::vector<std::string> names;
    std::u16string p(path.begin(), path.end());
    KoChannel* channel = KoChannel::Open(p.c_str());
    KoDbTable* t = KoDbTable::Open(channel, table);
    for (KoInt64 f = 1; f <= t->FieldCount(); f++) {
        KoString* name = t->GetFieldName(f);
        names.push_back(Text(name) + ":" + std::to_string(t->GetFieldType(f)));
        KoDbTable::Recycle(&name);
    }
    KoDbTable::Close(&t);
    KoChannel::Close(&channel);
    return names;
}

// The six digits of a local month.
inline std::string MonthName(int year, int month) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d%02d", year, month);
    return text;
}

// The code of the database exception that opening the table of a month file and looking up
// its fields throws, as a user does it; 0 when none is thrown.
inline KoInt64 OpenCode(const std::string& path, const char16_t* table,
                        std::initializer_list<const char16_t*> fields) {
    std::u16string p(path.begin(), path.end());
    KoChannel* channel = nullptr;
    KoDbTable* t = nullptr;
    KoInt64 code = 0;
    try {
        channel = KoChannel::Open(p.c_str());
        t = KoDbTable::Open(channel, table);
        for (const char16_t* field : fields) t->GetFieldIndex(field);
    } catch (KoException* e) {
        code = e->GetCode();
        KoExceptionFactory::Recycle(&e);
    }
    if (t) KoDbTable::Close(&t);
    if (channel) KoChannel::Close(&channel);
    return code;
}

// Flips mask in byte 1 of element `element` of the format array of the table's directory
// entry (element 1 its kind, element k > 2 the type of its slot k): one byte of the file
// changed in place, as damage leaves it.
inline void DamageTableEntry(const std::string& path, const char16_t* table, int element,
                             std::uint8_t mask) {
    std::u16string p(path.begin(), path.end());
    KoChannel* channel = KoChannel::Open(p.c_str());
    KoString name(table);
    KoInt64 record = KoNodePD::GetLD(channel, KoTable::Access(channel, &name));
    constexpr KoInt64 FormatSlot = 2;
    std::vector<char> format(channel->G_C_L(record, FormatSlot));
    KoInt64 last = channel->G_C(record, FormatSlot, format.data());
    KoChannel::Close(&channel);
    ASSERT_GT(format.size(), static_cast<std::size_t>(4 * element + 1));
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    std::streamoff first = last + 1 - static_cast<std::streamoff>(format.size());
    std::vector<char> stored(format.size());
    file.seekg(first);
    file.read(stored.data(), static_cast<std::streamsize>(stored.size()));
    ASSERT_EQ(stored, format) << "the format array is not stored where the database read it";
    char byte = static_cast<char>(format[4 * element + 1] ^ mask);
    file.seekp(first + 4 * element + 1);
    file.write(&byte, 1);
    ASSERT_TRUE(file.good());
}

// One flipped byte of a table entry that the database reports as an unknown node kind or
// text encoding, each with the code it reports.
struct EntryDamage {
    const char* what;
    int element;  // of the table entry's format array (DamageTableEntry)
    std::uint8_t mask;
    KoInt64 code;
};
inline const EntryDamage UnreadableEntries[] = {
    {"the table's kind", 1, 0x04, KoDatabaseExceptionCode::UnknownNodeType},
    {"the encoding of the table's name", 4, 0x01, KoDatabaseExceptionCode::UnknownStringEncoding},
    {"the encoding of a field's name", 8, 0x01, KoDatabaseExceptionCode::UnknownStringEncoding},
};

// Damage a month file meets on a disk, each applied to the file at path as it stands. Past
// the head, the header and the first lists read as sound and the damage shows only where
// the later nodes are read.
struct FileDamage {
    const char* what;
    void (*apply)(const std::string& path);
    // Whether opening the file and its table meets the damage; otherwise only the rows
    // read or linked in after the sound ones meet it, and what went before may be used.
    bool metAtOpen = true;
};
inline std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void OverwriteFrom(const std::string& path, std::size_t from, bool random) {
    std::string bytes = FileBytes(path);
    ASSERT_GT(bytes.size(), from) << "the file ends before the damage";
    std::minstd_rand noise(52);  // the same damage on every run
    for (std::size_t i = from; i < bytes.size(); i++)
        bytes[i] = random ? static_cast<char>(noise() & 0xFF) : '\0';
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
// Where the newest row's entry of the file's first table begins.
inline KoInt64 NewestRowAt(const std::string& path) {
    std::u16string p(path.begin(), path.end());
    KoChannel* channel = KoChannel::Open(p.c_str());
    constexpr KoInt64 DirectoryTree = 3;
    KoInt64 table = KoNodeHD::GetFirst(channel, channel->G_TA(DirectoryTree));
    KoInt64 row = KoNodeHD::GetLast(channel, KoNodePD::GetHD(channel, table));
    KoChannel::Close(&channel);
    return row;
}
// The first bytes of the newest row's entry overwritten: the head, the table and every
// row before it stay sound, and the damage shows where the next row is linked in.
inline void DamageNewestRow(const std::string& path) {
    const KoInt64 row = NewestRowAt(path);
    ASSERT_GT(row, 4096);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(row);
    file << std::string(16, '\x55');
    ASSERT_TRUE(file.good());
}
// Flips mask in the first byte of the newest row's link back (to the end mark of the row
// before it), the link that follows the node's first byte: every node still passes its
// check, and the damage shows only where that link is compared with the row it should name.
inline void FlipNewestBackLink(const std::string& path, std::uint8_t mask) {
    const KoInt64 row = NewestRowAt(path);
    ASSERT_GT(row, 4096);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(row + 1);
    char byte = static_cast<char>(file.get() ^ mask);
    file.seekp(row + 1);
    file.put(byte);
    ASSERT_TRUE(file.good());
}
// Cuts a link of record n (from 0, in list order) of a month file's table, as damage may
// leave it while every node still passes its check: its link ahead made to lead nowhere (a
// walk from the first record ends there, short of the last one the table names), or, with
// back, its link back made to lead to the table's own first node (a walk back from the last
// record ends there, short of the first).
inline void CutLink(const std::string& path, const char16_t* table, int n, bool back) {
    std::u16string p(path.begin(), path.end());
    KoChannel* channel = KoChannel::Open(p.c_str());
    KoDbTable* t = KoDbTable::Open(channel, table);
    KoInt64 row = t->DataGetFirst();
    for (int i = 0; i < n && row != 0; i++) row = t->DataGetNext(row);
    KoString name(table);
    KoInt64 list = KoNodePD::GetHD(channel, KoTable::Access(channel, &name));
    KoInt64 types = KoNodeHD::GetFirst(channel, list);
    const KoInt64 a = channel->GetAddrLength();
    KoDbTable::Close(&t);
    KoChannel::Close(&channel);
    ASSERT_GT(row, 0);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    auto addr = [&](KoInt64 at) {
        std::uint64_t v = 0;
        file.seekg(at);
        for (KoInt64 i = 0; i < a; i++)
            v |= static_cast<std::uint64_t>(file.get() & 0xFF) << (8 * i);
        return static_cast<KoInt64>(v);
    };
    auto put = [&](KoInt64 at, KoInt64 value) {
        file.seekp(at);
        for (KoInt64 i = 0; i < a; i++) file.put(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    // A node's end mark is named at 1 + 2 addresses into it; its link ahead lies one address
    // before that mark, its link back (to the end mark of the node before) right after its
    // own first byte.
    if (back)
        put(row + 1, addr(types + 1 + 2 * a));
    else
        put(addr(row + 1 + 2 * a) - a, 0);
    ASSERT_TRUE(file.good());
}

// One 8-byte word of the header or the links of a node of a month file, with the row (from
// 0, in list order) whose entry leads to the node, or -1 for a node of the file's own
// structure (its trees, a table's entry, record and row list, the row of field types).
struct NodeWord {
    std::string what;
    KoInt64 at;
    int row;
};
// Every such word of every list head, entry and record of a month file whose table is named
// table (the nodes its lists are made of; content nodes, which hold the bytes of one value
// each, are left out): of a list head, its link back, its link to its first node, its end
// and its own address before its end; of an entry or a record, its link back, its own
// address, its end, its own address again before its end, its link ahead and its link to its
// head, with the links of its body (an entry's record, list of children and contents, a
// record's four lists), each followed to the nodes it leads to.
inline std::vector<NodeWord> NodeWords(const std::string& path, const char16_t* table) {
    using Info = KoDatabaseInfo;
    const std::string bytes = FileBytes(path);
    std::u16string p(path.begin(), path.end());
    KoChannel* channel = KoChannel::Open(p.c_str());
    const KoInt64 a = channel->GetAddrLength();
    auto addr = [&](KoInt64 at) {
        std::uint64_t v = 0;
        for (KoInt64 i = 0; i < a && at >= 0 && at + i < static_cast<KoInt64>(bytes.size()); i++)
            v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
        return static_cast<KoInt64>(v);
    };
    std::vector<NodeWord> words;
    std::set<KoInt64> met;
    std::function<void(KoInt64, int)> visit = [&](KoInt64 x, int row) {
        if (x <= 0 || !met.insert(x).second) return;
        const KoInt64 kind = channel->G_T(1, x), end = addr(x + 1 + 2 * a);
        if (kind == static_cast<KoInt64>(Info::DATA_CD)) return;
        const char* of = kind == static_cast<KoInt64>(Info::TABLE_HD)  ? "list head "
                         : kind == static_cast<KoInt64>(Info::DATA_PD) ? "entry "
                         : kind == static_cast<KoInt64>(Info::DATA_LD) ? "record "
                                                                       : "node ";
        auto word = [&](KoInt64 at, const char* name) {
            words.push_back({of + std::to_string(x) + ", " + name, at, row});
        };
        if (kind == static_cast<KoInt64>(Info::TABLE_HD)) {
            word(x + 1, "link back");
            word(x + 1 + a, "first");
            word(x + 1 + 2 * a, "end");
            word(end - a, "own address");
            for (KoInt64 node = addr(x + 1 + a); node > 0; node = addr(addr(node + 1 + 2 * a) - a))
                visit(node, row);
            return;
        }
        word(x + 1, "link back");
        word(x + 1 + a, "own address");
        word(x + 1 + 2 * a, "end");
        word(end - 2 * a, "own address before its end");
        word(end - a, "link ahead");
        word(end + a, "link to its head");
        if (kind == static_cast<KoInt64>(Info::DATA_PD)) {
            word(x + 1 + 3 * a, "record");
            word(x + 1 + 4 * a, "children");
            word(x + 1 + 5 * a, "contents");
            visit(addr(x + 1 + 3 * a), row);
            visit(addr(x + 1 + 4 * a), row);
        } else if (kind == static_cast<KoInt64>(Info::DATA_LD)) {
            for (KoInt64 list = 6; list >= 3; list--) {
                word(end - list * a, "list");
                visit(addr(end - list * a), row);
            }
        }
    };
    KoString name(table);
    KoInt64 list = KoNodePD::GetHD(channel, KoTable::Access(channel, &name));
    KoInt64 types = KoNodeHD::GetFirst(channel, list);
    int row = 0;
    for (KoInt64 node = addr(addr(types + 1 + 2 * a) - a); node > 0;
         node = addr(addr(node + 1 + 2 * a) - a))
        visit(node, row++);
    for (KoInt64 tree = 1; tree <= 5; tree++) visit(channel->G_TA(tree), -1);
    KoChannel::Close(&channel);
    return words;
}

inline const FileDamage FileDamages[] = {
    {"random bytes past the head", [](const std::string& p) { OverwriteFrom(p, 4096, true); }},
    {"zeros past the head", [](const std::string& p) { OverwriteFrom(p, 4096, false); }},
    {"cut in half", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
    {"a damaged head",
     [](const std::string& p) {
         std::fstream file(p, std::ios::in | std::ios::out | std::ios::binary);
         std::minstd_rand noise(7);
         for (int i = 0; i < 64; i++) file.put(static_cast<char>(noise() & 0xFF));
     }},
    {"the newest row's entry", &DamageNewestRow, false},
    {"all zeros",
     [](const std::string& p) {
         std::string zeros(fs::file_size(p), '\0');
         std::ofstream(p, std::ios::binary | std::ios::trunc) << zeros;
     }},
};

// The rows a damaged month file still reads, in order, as a reader walking it from its first
// record meets them: a row whose entry fails its check ends the walk (its links lead nowhere
// sure), and is read when only the node its link leads to failed; one whose data fails its
// check or cannot be read is passed over. No table: none.
inline std::vector<Row> ReadableRows(const std::string& path, const char16_t* table) {
    std::vector<Row> rows;
    std::u16string p(path.begin(), path.end());
    KoChannel* channel = nullptr;
    KoDbTable* t = nullptr;
    try {
        channel = KoChannel::Open(p.c_str());
        t = KoDbTable::Open(channel, table);
        for (KoInt64 row = t->DataGetFirst(); row != 0; row = t->DataGetNext(row)) {
            KoInt64 check = channel->CK(1, row);
            bool last = check == static_cast<KoInt64>(KoDatabaseInfo::NEXT_ERROR);
            if (check != 0 && !last) break;
            if (KoNodeLD::Check(channel, KoNodePD::GetLD(channel, row))) {
                Row r;
                try {
                    for (KoInt64 f = 1; f <= t->FieldCount(); f++) {
                        KoString* name = t->GetFieldName(f);
                        KoString* value = t->DataGetValueString(row, f);
                        r[Text(name)] = Text(value);
                        KoDbTable::Recycle(&value);
                        KoDbTable::Recycle(&name);
                    }
                    rows.push_back(r);
                } catch (KoException* e) {
                    KoExceptionFactory::Recycle(&e);
                }
            }
            if (last) break;
        }
    } catch (KoException* e) {
        KoExceptionFactory::Recycle(&e);
    }
    if (t) KoDbTable::Close(&t);
    if (channel) KoChannel::Close(&channel);
    return rows;
}

// A full disk, played one of two ways:
//   - a file-size limit of this process, which every system allows: Fill lets the file at
//     path grow by no more than a byte, and every write past that stops with EFBIG (the
//     signal ignored) until Free or the end of the disk's life;
//   - a small tmpfs (ENOSPC), for the body of a forked child (InChild), mounted in a mount
//     namespace of the child's own and made its current directory, where the system lets a
//     test mount one (Make is false elsewhere). A ballast file takes part of it, so that
//     Free can give room back. The child makes no thread before Make: a namespace is joined
//     by a process of one thread, and a test that forks for it goes in a *_fork_test.cpp.
class FullDisk {
public:
    enum Kind { SizeLimit, SmallTmpfs };
    // The exit code of a child that could not make its disk: the test is skipped.
    static constexpr int NotHere = 77;

    explicit FullDisk(Kind kind) : kind(kind) {}
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    bool Make() {
        if (kind == SizeLimit) return true;
        if (unshare(CLONE_NEWNS) != 0) {
            // Without the right to mount here: as the root of a user namespace of its own.
            uid_t uid = getuid();
            gid_t gid = getgid();
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
            if (!Put("/proc/self/setgroups", "deny") ||
                !Put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                !Put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
                return false;
        }
        // Nothing mounted here reaches the namespace the test runs in.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
        fs::create_directory("disk");
        if (mount("tmpfs", "disk", "tmpfs", 0, "size=1m") != 0) return false;
        fs::current_path("disk");
        std::ofstream("ballast", std::ios::binary) << std::string(256 * 1024, 'b');
        return fs::file_size("ballast") == 256 * 1024;
    }
    // From now on the file at path cannot grow (the tmpfs fills up by itself).
    bool Fill(const std::string& path) {
        if (kind == SmallTmpfs) return true;
        limit = std::make_unique<FileSizeLimit>(fs::file_size(path) + 1);
        return limit->ok;
    }
    // From now on no file grows past bytes: a file-size limit, or the tmpfs filled up whole.
    bool FillUp(std::uintmax_t bytes) {
        if (kind == SizeLimit) {
            limit = std::make_unique<FileSizeLimit>(bytes);
            return limit->ok;
        }
        std::ofstream filler("filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
            filler.flush();
        return fs::exists("filler");
    }
    bool Free() {
        if (kind == SmallTmpfs) return fs::remove("ballast");
        return !limit || limit->Lift();
    }

private:
    static bool Put(const char* path, const std::string& text) {
        std::ofstream out(path);
        out << text;
        out.flush();
        return out.good();
    }

    Kind kind;
    std::unique_ptr<FileSizeLimit> limit;
};

// While this lives, the next flush of a database file fails once, after its blocks were
// written back (the database's test hook): a write that failed for another reason than room.
class FlushFailsOnce {
public:
    FlushFailsOnce() {
        pending = true;
        KoDbTestAfterWriteBack = &Fail;
    }
    ~FlushFailsOnce() { KoDbTestAfterWriteBack = nullptr; }
    FlushFailsOnce(const FlushFailsOnce&) = delete;
    FlushFailsOnce& operator=(const FlushFailsOnce&) = delete;
    static bool Failed() { return !pending; }

private:
    static void Fail() {
        if (pending.exchange(false))
            throw KoExceptionFactory::CreateIOException(KoIOExceptionCode::WriteFailed);
    }
    static inline std::atomic<bool> pending{false};
};

// The steps of a replace of a damaged month file, each with its name.
inline const std::pair<kivra::ReplaceStep, const char*> ReplaceSteps[] = {
    {kivra::ReplaceStep::Checking, "the structure check"},
    {kivra::ReplaceStep::Read, "the damaged file read"},
    {kivra::ReplaceStep::Made, "the new file made"},
    {kivra::ReplaceStep::Written, "its records written"},
    {kivra::ReplaceStep::Built, "the new file closed"},
    {kivra::ReplaceStep::MovedAside, "the damaged file moved aside"},
    {kivra::ReplaceStep::InPlace, "the new file in place"},
};

// Runs body in a forked child that is killed with SIGKILL once a replace of a month file in
// it reaches step: true when it was, false when the child ended before that or did not
// reach it within a minute. A test that forks beside live threads goes in a *_fork_test.cpp.
namespace killed {
inline int told = -1;
inline kivra::ReplaceStep at;
inline void Stop(kivra::ReplaceStep step) {
    if (step != at) return;
    char c = 's';
    if (write(told, &c, 1) != 1) _exit(90);
    for (;;) pause();
}
}  // namespace killed
template <class F>
bool KilledAt(kivra::ReplaceStep step, F&& body) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        killed::told = fds[1];
        killed::at = step;
        kivra::SetReplaceStepHook(&killed::Stop);
        body();
        _exit(0);
    }
    close(fds[1]);
    pollfd reached{fds[0], POLLIN, 0};
    char c = 0;
    bool stopped = pid > 0 && poll(&reached, 1, 60000) == 1 && read(fds[0], &c, 1) == 1;
    close(fds[0]);
    int status = 0;
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return stopped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Runs a and b on two threads released at the same moment, and waits for both.
inline void AtOnce(const std::function<void()>& a, const std::function<void()>& b) {
    std::latch start(2);
    auto run = [&](const std::function<void()>& f) {
        start.arrive_and_wait();
        f();
    };
    std::thread one(run, std::cref(a)), two(run, std::cref(b));
    one.join();
    two.join();
}

}  // namespace recordtest
