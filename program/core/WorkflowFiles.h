#pragma once
// What the per-file workflow does to files, named after what it needs: look
// at a name, check write access, open a file to copy it, sync files,
// directories and whole file systems, cut a file, remove one. A test hands
// in a backing that fails any chosen step; the POSIX backing is
// core::PosixWorkflowFiles (linux/PosixWorkflowFiles.h), chosen in
// program/main.cpp and in the window's front end.
//
// A backing is called from more than one thread of a grouped run at once
// (the syncs and removals run beside the cipher passes).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace core {

// What a name leads to, as the file system says.
struct FileFacts {
    bool regular = false;
    bool directory = false;
    bool symlink = false;
    std::uint32_t permissions = 0;  // the mode's low 12 bits
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;

    bool sameFileAs(const FileFacts& other) const { return device == other.device && inode == other.inode; }
};

// A look at a name: its facts, or why there are none.
struct NameLookup {
    std::optional<FileFacts> facts;
    bool nameTooLong = false;  // the platform cannot take the name
};

enum class OpenFor {
    kReading,
    // A new file of mode 0600, never one that exists, never through a link.
    kNewFile,
    // An existing file, cut to 0 for writing, keeping its own identity.
    kOverwrite,
};

// One open file. Closing is explicit where its result counts; the destructor
// closes quietly.
class OpenFile {
public:
    virtual ~OpenFile() = default;
    virtual std::optional<FileFacts> facts() = 0;
    // Up to `buffer.size()` bytes at `offset` (fewer only at the end of the
    // file), or nothing when the read failed.
    virtual std::optional<std::size_t> readAt(std::span<std::uint8_t> buffer, std::uint64_t offset) = 0;
    // All of `data` at `offset`, or false (a prefix may have been written).
    [[nodiscard]] virtual bool writeAt(std::span<const std::uint8_t> data, std::uint64_t offset) = 0;
    // The owner (where this process may set it) and permissions of `like`.
    [[nodiscard]] virtual bool takeOwnerAndPermissions(const FileFacts& like) = 0;
    // Starts writing the file's data to disk without waiting for it.
    virtual void startWriteBack() = 0;
    [[nodiscard]] virtual bool sync() = 0;
    // False when the system reports a failure at the close (a delayed write
    // error, for example).
    [[nodiscard]] virtual bool close() = 0;
};

class WorkflowFiles {
public:
    virtual ~WorkflowFiles() = default;
    // Nothing when the file cannot be opened as asked.
    virtual std::unique_ptr<OpenFile> open(const std::string& path, OpenFor how) = 0;
    // What is at `path` itself: a link is reported as a link.
    virtual NameLookup lookAt(const std::string& path) = 0;
    // What `path` leads to, links followed.
    virtual std::optional<FileFacts> lookThrough(const std::string& path) = 0;
    // Whether this user may write the file.
    virtual bool mayWrite(const std::string& path) = 0;
    // Sets the length of an existing file.
    [[nodiscard]] virtual bool truncate(const std::string& path, std::uint64_t length) = 0;
    // Removes a name (never a directory).
    virtual bool remove(const std::string& path) = 0;
    // Makes the entries of a directory durable; true also where the file
    // system cannot sync a directory and has nothing more to offer.
    [[nodiscard]] virtual bool syncDirectory(const std::string& directory) = 0;
    // Makes everything written to the file system that holds `directory`
    // durable at once.
    [[nodiscard]] virtual bool syncFileSystemOf(const std::string& directory) = 0;
};

}  // namespace core
