#pragma once
// What the per-file workflow does to files, named after what it needs. A run
// works on exactly the file it checked, from the first look to the last
// step, and never through a symbolic link at the file's name: it holds the
// file's directory open (PinnedDirectory) and looks up every name in it
// without following a link, and each later open of the file or of its
// backup is taken only when it still leads to the file first seen there
// (device and inode). A test hands in a backing that fails any chosen step;
// the POSIX backing is core::PosixWorkflowFiles (linux/PosixWorkflowFiles.h),
// chosen in program/main.cpp and in the window's front end.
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
    // Reading and writing in place (the cipher passes and header steps).
    kUpdate,
    // A new file of mode 0600, never one that exists, never through a link.
    kNewFile,
    // An existing file, cut to 0 for writing once it is known to be the file
    // expected, keeping its own identity.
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
    [[nodiscard]] virtual bool truncate(std::uint64_t length) = 0;
    // The owner (where this process may set it) and permissions of `like`.
    [[nodiscard]] virtual bool takeOwnerAndPermissions(const FileFacts& like) = 0;
    // Starts writing the file's data to disk without waiting for it.
    virtual void startWriteBack() = 0;
    [[nodiscard]] virtual bool sync() = 0;
    // False when the system reports a failure at the close (a delayed write
    // error, for example).
    [[nodiscard]] virtual bool close() = 0;
    // The descriptor the cipher library works this very file through.
    virtual int descriptor() const = 0;
};

// A directory held open from the first look at a file in it to the last
// step; names are single components in it.
class PinnedDirectory {
public:
    virtual ~PinnedDirectory() = default;
    // The directory's own path, as it was named (for messages and rules).
    virtual const std::string& path() const = 0;
    // What is at `name` itself: a link is reported as a link.
    virtual NameLookup lookAt(const std::string& name) = 0;
    // Whether this user may write the file at `name` (not through a link).
    virtual bool mayWrite(const std::string& name) = 0;
    // Opens `name`, never through a link. With `expected`, nothing unless
    // the name still leads to that very file.
    virtual std::unique_ptr<OpenFile> open(const std::string& name, OpenFor how, const FileFacts* expected) = 0;
    // Removes `name` when it still is the file `expected`.
    virtual bool remove(const std::string& name, const FileFacts& expected) = 0;
    // Makes the directory's entries durable; true also where the file
    // system cannot sync a directory and has nothing more to offer.
    [[nodiscard]] virtual bool sync() = 0;
    // Makes everything written to the directory's file system durable.
    [[nodiscard]] virtual bool syncFileSystem() = 0;
    virtual std::uint64_t device() const = 0;
};

class WorkflowFiles {
public:
    virtual ~WorkflowFiles() = default;
    // Holds `directory` open (the path as named, resolved once, now). Null
    // when it cannot be opened; `nameTooLong` then tells whether the
    // platform could not take the name.
    virtual std::shared_ptr<PinnedDirectory> pin(const std::string& directory, bool& nameTooLong) = 0;
    // What `path` leads to, links followed (to recognise the key file under
    // another name).
    virtual std::optional<FileFacts> lookThrough(const std::string& path) = 0;
};

}  // namespace core
