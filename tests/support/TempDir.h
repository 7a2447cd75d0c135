#pragma once
// A private temporary directory for one test, removed with everything in it
// when the object goes, also after a failed assertion.

#include <filesystem>
#include <string>

namespace testsupport {

class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return m_path; }
    // A path inside the directory, as a string for C interfaces.
    std::string file(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

}  // namespace testsupport
