/*
 * Passes the calls of the file system interface on to a SourceFileSystem opened on a fresh
 * temporary directory, which is removed with the object. Tests prepare and inspect files with put,
 * stored and exists, which reach the directory directly and not through that backing. Check ready
 * first: the forwarding calls use the backing without testing for null.
 */
#pragma once
// The mount's real file system below the hook, over a private temporary
// directory: the backing the FUSE binding uses, so that the driver's
// behaviour and the memory fake's contract can be checked against it.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/fuse/SourceFileSystem.h"

namespace drivertest {

class SourceDirectory final : public platform::FileSystemBelow {
public:
    SourceDirectory()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kl386-source-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so it needs the string's own
        // buffer. On failure m_dir stays empty and ready gives false.
        if (!mkdtemp(pattern.data())) return;
        m_dir = pattern;
        const int fd = ::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) m_below = std::make_unique<platform::fuse_backing::SourceFileSystem>(fd);
    }
    ~SourceDirectory() override
    {
        // The backing goes before the directory it works on.
        m_below.reset();
        std::error_code ignored;
        // The overload with an error code reports a failed removal without throwing, as a
        // destructor requires.
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ignored);
    }
    // Two copies would each remove the same directory.
    SourceDirectory(const SourceDirectory&) = delete;
    SourceDirectory& operator=(const SourceDirectory&) = delete;

    bool ready() const { return m_below != nullptr; }

    // A file that cannot be opened gives an empty vector, just as an empty file does; exists tells
    // them apart.
    std::vector<std::uint8_t> stored(const std::string& path) const
    {
        std::ifstream in(m_dir + "/" + path, std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    // Creates missing parent directories and replaces an existing file. The path must be relative,
    // since joining an absolute one would drop m_dir.
    void put(const std::string& path, const std::vector<std::uint8_t>& bytes)
    {
        const std::filesystem::path full = std::filesystem::path(m_dir) / path;
        std::filesystem::create_directories(full.parent_path());
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    bool exists(const std::string& path) const { return std::filesystem::exists(m_dir + "/" + path); }

    int perform(platform::FileFunction f, platform::FileRequest& r) override { return m_below->perform(f, r); }
    int readFile(platform::FileRequest& r) override { return m_below->readFile(r); }
    int writeFile(platform::FileRequest& r) override { return m_below->writeFile(r); }
    int closeFile(platform::FileRequest& r) override { return m_below->closeFile(r); }
    int truncateFile(platform::FileRequest& r) override { return m_below->truncateFile(r); }
    int fileSize(platform::FileRequest& r, std::int64_t& size) override { return m_below->fileSize(r, size); }
    int checkGrowth(platform::FileRequest& r, std::int64_t storedSize, std::int64_t newSize) override
    {
        return m_below->checkGrowth(r, storedSize, newSize);
    }

private:
    std::string m_dir;
    std::unique_ptr<platform::fuse_backing::SourceFileSystem> m_below;
};

}  // namespace drivertest
