#pragma once
// Shared pieces of the table tests: a fresh database file per test in a temporary folder,
// strings that free themselves, and the code and message of a thrown library exception.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/db/ko_channel.h"

namespace tabletest {

namespace fs = std::filesystem;

struct Text {
    KoString* p;
    explicit Text(const char16_t* s) : p(KoStringFactory::CreateString(s)) {}
    ~Text() { KoStringFactory::Recycle(&p); }
    operator KoString*() const { return p; }
};

inline std::u16string Str(KoString* s) {
    return s ? std::u16string(s->GetPointer(), static_cast<size_t>(s->GetLength())) : u"<null>";
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct Thrown {
    KoInt64 code = -1;
    std::u16string message;
};

// What body throws (given back); code -1 when it throws nothing.
template <class F>
Thrown ThrownBy(F&& body) {
    Thrown t;
    try {
        body();
    } catch (KoException* e) {
        t.code = e->GetCode();
        t.message = Str(e->GetMsg());
        KoExceptionFactory::Recycle(&e);
    }
    return t;
}

// A new version-5 database with 8-byte addresses and no journal, as the framework makes
// its monthly files, opened on a channel.
class DbFile : public ::testing::Test {
protected:
    void SetUp() override {
        const char* env = std::getenv("KORVA_TEST_TMP");
        fs::path base = env ? env : fs::temp_directory_path();
        fs::create_directories(base);
        std::string pattern = (base / "korva-db-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        path = (root / "202612").string();
        std::u16string p16(path.begin(), path.end());
        Text p(p16.c_str());
        ASSERT_TRUE(KoChannel::Create(p, 5, 3, false));
        Reopen();
    }
    void TearDown() override {
        if (channel) KoChannel::Close(&channel);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    void Reopen() {
        if (channel) {
            channel->SYNC();
            KoChannel::Close(&channel);
        }
        std::u16string p16(path.begin(), path.end());
        channel = KoChannel::Open(p16.c_str());
        ASSERT_NE(channel, nullptr);
    }

    fs::path root;
    std::string path;
    KoChannel* channel = nullptr;
};

}  // namespace tabletest
