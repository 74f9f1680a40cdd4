#pragma once
// A fresh database file per test, opened through a channel, with helpers to read the
// file's bytes back and to give a database no room left (every new node refused).

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/db/ko_channel.h"
#include "korva/db/ko_database_info.h"
#include "korva/db/ko_node_ld.h"
#include "korva/db/ko_node_pd.h"
#include "tests/korva/services/file_test_support.h"

namespace dbtest {

using Info = KoDatabaseInfo;
constexpr KoInt64 kWriteRefused = 0x40101;

inline KoInt64 S(KoUInt64 v) { return static_cast<KoInt64>(v); }

// A pooled string that gives itself back.
struct Text {
    KoString* s;
    explicit Text(const char* utf8) : s(KoStringFactory::CreateString(utf8)) {}
    Text() : s(KoStringFactory::CreateString()) {}
    ~Text() { KoStringFactory::Recycle(&s); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    operator KoString*() const { return s; }
};

// A pooled buffer that gives itself back.
struct Bytes {
    KoData* d;
    Bytes(const void* p, KoInt64 n) : d(KoDataFactory::CreateData()) { d->Append(p, n); }
    explicit Bytes(const std::string& s) : Bytes(s.data(), static_cast<KoInt64>(s.size())) {}
    explicit Bytes(KoData* adopted) : d(adopted) {}
    ~Bytes() {
        if (d) KoDataFactory::Recycle(&d);
    }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    operator KoData*() const { return d; }
    std::vector<KoInt32> Ints() const {
        std::vector<KoInt32> v;
        for (KoInt64 k = 0; k + 4 <= d->GetSize(); k += 4) v.push_back(d->GetValueInt32(k / 4));
        return v;
    }
    std::string Str() const {
        return std::string(reinterpret_cast<const char*>(d->GetPointer()),
                           static_cast<size_t>(d->GetSize()));
    }
};

class DbFile : public filetest::TempFolder {
protected:
    void SetUp() override {
        TempFolder::SetUp();
        path = At("test.db");
        Text p(path.c_str());
        ASSERT_TRUE(KoChannel::Create(p, 5, 3, false));
        Open();
    }
    void TearDown() override {
        if (channel) KoChannel::Close(&channel);
        TempFolder::TearDown();
    }
    void Open() {
        Text p(path.c_str());
        channel = KoChannel::Open(p.s->GetPointer());
        ASSERT_NE(channel, nullptr);
        root = channel->G_TA(3);
        ASSERT_GT(root, 0);
    }
    void Reopen() {
        KoChannel::Close(&channel);
        Open();
    }
    // Reopens the file with its database length just below the highest address of a
    // 4-byte-address file, so that the next new node is refused and the database becomes
    // write-protected. The file is made that long (sparse), so the length is honest.
    // prepare runs on the new small file first, to lay out the nodes a test needs.
    void FillToTheTop(const std::function<void()>& prepare) {
        KoChannel::Close(&channel);
        std::string small = At("small.db");
        Text ps(small.c_str());
        ASSERT_TRUE(KoChannel::Create(ps, 5, 2, false));
        path = small;
        Open();
        prepare();
        KoChannel::Close(&channel);
        const KoUInt32 length = 0xFFFFFFF0u;
        std::string bytes = filetest::ReadBytes(path);
        for (int k = 0; k < 4; ++k) bytes[16 + k] = static_cast<char>((length >> (8 * k)) & 0xFF);
        filetest::WriteBytes(path, bytes);
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(length) + 1), 0);
        Open();
    }

    // A new entry at the end of list head hd, with its own record in tree 4.
    KoInt64 NewEntry(KoInt64 hd) {
        KoInt64 record = KoNodeLD::Create(channel);
        EXPECT_GT(record, 0);
        KoInt64 entry = KoNodePD::Create(channel, hd, record);
        EXPECT_GT(entry, 0);
        return entry;
    }
    // The addresses of list head hd's nodes, first to last, walked by their links.
    std::vector<KoInt64> ListOf(KoInt64 hd) {
        std::vector<KoInt64> nodes;
        for (KoInt64 n = channel->G_A(hd, S(Info::HD_FIRSTDATA)); n > 0 && nodes.size() < 1000;
             n = channel->G_A(n, S(Info::DATA_NEXT)))
            nodes.push_back(n);
        return nodes;
    }

    std::string path;
    KoChannel* channel = nullptr;
    KoInt64 root = 0;
};

}  // namespace dbtest
