#pragma once
// Shared pieces of the task-record and sensor tests: a temporary directory made the
// process's current directory (working directories and the directories of moved files are
// relative to it), a test clock that moves both time readings, the rows of a month file
// read back with the database classes as a user would, one byte of a month file damaged,
// the kinds of damage a disk leaves on a whole file, a child process with a file-size limit
// for a full disk, and two calls started at once.

#include <gtest/gtest.h>
#include <stdlib.h>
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
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "korva/core/ko_data.h"
#include "korva/core/ko_string.h"
#include "korva/db/ko_channel.h"
#include "korva/db/ko_database_exception.h"
#include "korva/db/ko_db_table.h"
#include "korva/db/ko_node_hd.h"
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
// The first bytes of the newest row's entry overwritten: the head, the table and every
// row before it stay sound, and the damage shows where the next row is linked in.
inline void DamageNewestRow(const std::string& path) {
    std::u16string p(path.begin(), path.end());
    KoChannel* channel = KoChannel::Open(p.c_str());
    constexpr KoInt64 DirectoryTree = 3;
    KoInt64 table = KoNodeHD::GetFirst(channel, channel->G_TA(DirectoryTree));
    KoInt64 row = KoNodeHD::GetLast(channel, KoNodePD::GetHD(channel, table));
    KoChannel::Close(&channel);
    ASSERT_GT(row, 4096);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(row);
    file << std::string(16, '\x55');
    ASSERT_TRUE(file.good());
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
