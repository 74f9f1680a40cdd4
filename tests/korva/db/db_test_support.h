#pragma once
// Shared pieces of the database tests: a temporary folder, opening and creating through
// channels, and a small writer of the file layout used to build expected images and
// damaged fixtures byte by byte.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/db/ko_channel.h"
#include "korva/db/ko_database_exception.h"
#include "korva/db/ko_database_info.h"
#include "tests/child_support.h"
#include "tests/korva/services/file_test_support.h"

namespace dbtest {

using Info = KoDatabaseInfo;
using filetest::CodeOf;
using filetest::ReadBytes;
using filetest::WriteBytes;

// Runs body in a forked child whose files may grow to `size` + 8 MiB at most, so that a write
// that runs away ends there, and expects the child to end without a failure. The log folder
// the child leaves beside the database at path belongs to its copy only: it is removed.
inline void InBoundedChild(const std::string& path, std::size_t size,
                           const std::function<void()>& body) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        filetest::FileSizeLimit limit(size + (8 << 20));
        int code = 2;  // for anything thrown, which ends the child here
        try {
            body();
            code = ::testing::Test::HasFailure() ? 1 : 0;
        } catch (...) {
        }
        std::_Exit(code);
    }
    EXPECT_EQ(childtest::EndOf(child), 0);
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(path).parent_path() / ".kodb", ignored);
}

inline bool Create(const std::string& path, KoInt32 mode, bool journal, KoInt32 version = 5) {
    KoString* name = KoStringFactory::CreateString(path.c_str());
    try {
        bool made = KoChannel::Create(name, version, mode, journal);
        KoStringFactory::Recycle(&name);
        return made;
    } catch (KoException*) {
        KoStringFactory::Recycle(&name);
        throw;
    }
}

inline KoChannel* Open(const std::string& path) {
    std::u16string wide(path.begin(), path.end());
    return KoChannel::Open(wide.c_str());
}

// A byte image of a file, written the way the format tables lay it out.
struct Image {
    KoInt64 A;
    std::string bytes;

    Image(KoInt64 width, KoInt64 size) : A(width), bytes(static_cast<std::size_t>(size), '\0') {}
    void Byte(KoInt64 at, int value) {
        bytes[static_cast<std::size_t>(at)] = static_cast<char>(value);
    }
    void Addr(KoInt64 at, KoInt64 value) {
        for (KoInt64 i = 0; i < A; ++i) Byte(at + i, static_cast<int>((value >> (8 * i)) & 0xFF));
    }
    KoInt64 ReadAddr(KoInt64 at) const {
        KoInt64 v = 0;
        for (KoInt64 i = A - 1; i >= 0; --i)
            v = (v << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(at + i)]);
        return v;
    }
    void Header(int version, int mode, int fileMode, KoInt64 length) {
        Byte(0, version);
        Byte(1, mode);
        Byte(2, fileMode);
        Addr(16, length);
    }
    void Head(KoInt64 x, KoInt64 prev, KoInt64 first, KoInt64 end) {
        Byte(x, '^');
        Addr(x + 1, prev);
        Addr(x + 1 + A, first);
        Addr(x + 1 + 2 * A, end);
        Addr(x + 1 + 3 * A, x);
        Byte(x + 4 * A + 1, '^');
    }
    // A data node frame with its first body address (AD_FREE, RD_P ...).
    void Node(KoInt64 x, KoInt64 e, KoInt64 prev, KoInt64 next, KoInt64 head) {
        Byte(x, '&');
        Addr(x + 1, prev);
        Addr(x + 1 + A, x);
        Addr(x + 1 + 2 * A, e);
        Addr(e - 2 * A, x);
        Addr(e - A, next);
        Byte(e, '&');
        Addr(e + A, head);
        Byte(e + 2 * A, '^');
    }
    // A list of address nodes under head, each leading to a target.
    void AddressList(KoInt64 head, KoInt64 headPrev, const std::vector<KoInt64>& xs,
                     const std::vector<KoInt64>& targets) {
        KoInt64 last = xs.back() + 6 * A + 1;
        Head(head, headPrev, xs.front(), last + 2 * A);
        for (std::size_t i = 0; i < xs.size(); ++i) {
            KoInt64 x = xs[i], e = x + 6 * A + 1;
            KoInt64 prev = i == 0 ? head : xs[i - 1] + 6 * A + 1;
            Node(x, e, prev, i + 1 < xs.size() ? xs[i + 1] : 0, head);
            Addr(x + 1 + 3 * A, targets[i]);
        }
    }
};

// The image of a new version-5 file, from the positions the format gives.
inline std::string FreshImage(KoInt64 mode, bool journal) {
    KoInt64 A = mode == 3 ? 8 : 4;
    std::vector<KoInt64> heads, ads;
    if (A == 8) {
        heads = {79, 127, 175, 223, 271};
        ads = {319, 399, 479, 559, 639};
    } else {
        heads = {63, 95, 127, 159, 191};
        ads = {223, 271, 319, 367, 415};
    }
    KoInt64 length = ads.back() + 6 * A + 1 + 2 * A;
    if (journal) length = 1040;  // only built for A = 8
    Image img(A, length + 1);
    img.Header(5, static_cast<int>(mode), mode == 3 ? 3 : 2, length);
    img.AddressList(31, 0, ads, heads);
    for (std::size_t i = 0; i < heads.size(); ++i)
        img.Head(heads[i], ads[i], 0, heads[i] + 4 * A + 1);
    if (journal) {
        img.AddressList(271, 639, {767, 895, 975}, {719, 847, 719});
        img.Head(719, 767, 0, 719 + 4 * A + 1);
        img.Head(847, 895, 0, 847 + 4 * A + 1);
    }
    return img.bytes;
}

class DbTest : public filetest::TempFolder {
protected:
    void TearDown() override {
        if (channel) KoChannel::Close(&channel);
        filetest::TempFolder::TearDown();
    }
    // A new file at name, opened.
    KoChannel* Fresh(const std::string& name = "t.db", KoInt32 mode = 3, bool journal = false) {
        if (channel) KoChannel::Close(&channel);
        path = At(name);
        EXPECT_TRUE(Create(path, mode, journal));
        channel = Open(path);
        return channel;
    }
    KoChannel* Reopen() {
        if (channel) KoChannel::Close(&channel);
        channel = Open(path);
        return channel;
    }

    std::string path;
    KoChannel* channel = nullptr;
};

}  // namespace dbtest
