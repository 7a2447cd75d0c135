#pragma once
// The file system below the hook: the SOURCE directory, reached by *at calls
// relative to its descriptor. File handles in the requests are descriptors
// of SOURCE's files. Descriptors never carry O_APPEND: the driver writes at
// positions it computes itself, which pwrite on an O_APPEND descriptor would
// ignore.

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

private:
    int open(FileRequest& request);
    int seek(FileRequest& request);

    int m_sourceFd;
};

}  // namespace platform::fuse_backing
