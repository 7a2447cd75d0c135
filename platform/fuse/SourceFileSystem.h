#pragma once
// The file system below the hook: the SOURCE directory, reached by *at calls
// relative to its descriptor (or, for a path of PATH_MAX bytes or more, to
// its directory's, opened by steps: SourceName.h). File handles in the requests are descriptors
// of SOURCE's files. Descriptors never carry O_APPEND: the driver writes at
// positions it computes itself, which pwrite on an O_APPEND descriptor would
// ignore. Nor O_DIRECT: the driver reads and writes headers of 40 bytes and
// the program's requests at any offset, which direct I/O would refuse
// (EINVAL) on most file systems; the binding keeps what a direct open means
// to the program (its writes reach the disk before they are answered).
//
// The driver's own reads (readFile: a header, the designated application's
// check) leave the file's access time alone where the kernel allows it
// (O_NOATIME: the daemon owns the file or has CAP_FOWNER); the program's
// reads (perform) move it as any read does. Through an open for writing only
// they go through a second open of the same inode for reading, made with the
// daemon's own rights and closed again at once (reopenWithOwnRights): the
// program may be allowed to write a file it may not read, and its own reads
// through that open still fail (EBADF).

#include "platform/FileSystemHook.h"

namespace platform::fuse_backing {

class SourceFileSystem final : public FileSystemBelow {
public:
    // Takes ownership of `sourceFd`.
    explicit SourceFileSystem(int sourceFd) : m_sourceFd(sourceFd) {}
    SourceFileSystem(const SourceFileSystem&) = delete;
    SourceFileSystem& operator=(const SourceFileSystem&) = delete;
    ~SourceFileSystem() override;

    int sourceFd() const { return m_sourceFd; }

    // Open: opens request.parsedPath with the access mode of request.flags
    // and request.openFlags (O_CREAT, O_EXCL, O_TRUNC honoured as given);
    // reports the action (1 existing, 2 created, 3 existing and truncated)
    // and the stored size. Close: a final close closes the descriptor; any
    // other only reports a delayed write error, as close(2) would.
    int perform(FileFunction function, FileRequest& request) override;
    int readFile(FileRequest& request) override;
    int writeFile(FileRequest& request) override;
    int closeFile(FileRequest& request) override;
    int truncateFile(FileRequest& request) override;
    int fileSize(FileRequest& request, std::int64_t& size) override;
    // The file system's largest file (the positions lseek accepts), the
    // process's RLIMIT_FSIZE, and the free blocks as statvfs counts them for
    // this process (root may use the reserved ones).
    int checkGrowth(FileRequest& request, std::int64_t storedSize, std::int64_t newSize) override;

    // Opens `name` in `dirFd` to read its first bytes for a stat, without
    // moving its access time where the kernel allows it: a listing is no
    // read of the program's. Only a regular file, reached without following
    // a final symlink, opened with the daemon's own rights (the size shown
    // is the same whoever asks; the bytes never reach the caller). A
    // descriptor, or -1 with errno set.
    static int openToReadStart(int dirFd, const char* name);

private:
    int open(FileRequest& request);
    int seek(FileRequest& request);
    int read(FileRequest& request);
    int readThroughOwnOpen(FileRequest& request);

    int m_sourceFd;
};

}  // namespace platform::fuse_backing
