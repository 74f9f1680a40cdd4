#pragma once
// A serial port name that outlives the device behind it: a link in a folder of its own that
// is pointed at whichever simulator plays the device now. A device can be killed and a fresh
// one (none of the old one's state) put under the same name, as a replaced adapter shows up
// under its stable device name. The test lists Path() as the host's serial port.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace porttest {

class PortLink {
public:
    PortLink() {
        const char* base = std::getenv("KORVA_TEST_TMP");
        std::filesystem::path root = base ? base : std::filesystem::temp_directory_path();
        std::filesystem::create_directories(root);
        std::string pattern = (root / "port-link-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("no folder for the port link");
        dir = pattern;
        path = (dir / "ttyTD7").string();
    }
    ~PortLink() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    PortLink(const PortLink&) = delete;
    PortLink& operator=(const PortLink&) = delete;

    const std::string& Path() const { return path; }
    // The name leads to target from now on; swapped in one rename, never missing meanwhile.
    void PointAt(const std::string& target) {
        std::filesystem::path next = dir / "next";
        std::filesystem::remove(next);
        std::filesystem::create_symlink(target, next);
        std::filesystem::rename(next, path);
    }

private:
    std::filesystem::path dir;
    std::string path;
};

}  // namespace porttest
