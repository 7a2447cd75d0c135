#pragma once
// A tmpfs of a few pages, mounted on a private directory, for tests of what a
// full disk does. Needs the right to mount (root); available() says whether
// the mount succeeded and why not, for GTEST_SKIP. The mount lies in a
// TempDir, so that it is detached with it however the test ends.

#include "tests/support/TempDir.h"

#include <cstddef>
#include <string>

namespace testsupport {

class SmallFileSystem {
public:
    explicit SmallFileSystem(std::size_t bytes);
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    ~SmallFileSystem();

    bool available() const { return m_mounted; }
    const std::string& whyNot() const { return m_whyNot; }
    std::string file(const std::string& name) const { return m_dir + "/" + name; }
    // Writes a filler file until the file system reports it is full.
    void fill();

private:
    TempDir m_base;
    std::string m_dir;
    bool m_mounted = false;
    std::string m_whyNot;
};

}  // namespace testsupport
