/*
 * Points the process queries at a scratch folder for one test and gives the old root back
 * afterwards. SetUp has to run first, because File and Link resolve their relative names against
 * the root it sets.
 */
#pragma once
// A temporary folder laid out like the proc file system, which the host and process
// queries read while the fixture lives.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "korva/services/ko_process_internal.h"

class ProcFixture : public testing::Test {
protected:
    void SetUp() override {
        const char* env = std::getenv("KORVA_TEST_TMP");
        std::filesystem::path base = env ? env : "/tmp";
        std::filesystem::create_directories(base);
        std::string pattern = (base / "procXXXXXX").string();
        // mkdtemp replaces the X's inside pattern itself, so the real folder name is read from
        // pattern afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        previous = korva::SetProcRoot(root.string());
    }
    void TearDown() override {
        // The old root comes back before the folder goes, so the queries don't point at a deleted
        // tree.
        korva::SetProcRoot(previous);
        std::filesystem::remove_all(root);
    }
    void File(const std::string& relative, const std::string& content) {
        std::filesystem::path path = root / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    void Link(const std::string& relative, const std::string& target) {
        std::filesystem::path path = root / relative;
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::create_symlink(target, path);
    }

    std::filesystem::path root;
    std::string previous;
};
