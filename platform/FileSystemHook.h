#pragma once
// The file-system hook: every open, read, write, seek and close made through
// a kl386 mount reaches the driver as one request record, and the driver has
// the file system below perform it (on the mount's SOURCE directory) as it
// sees fit. The FUSE binding fills the records and implements
// FileSystemBelow; the driver implements FileSystemHook. Neither knows the
// other's headers.
//
// Errors: every function returns the request's result, 0 for success or a
// positive errno value of the file system below, and leaves the same value in
// FileRequest::error. The driver's own refusal of an open is kAccessDenied.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Function numbers of the requests the hook sees. Truncate has no number on
// the old platform; it is the Linux setattr of the size (and ftruncate) of an
// open file, which the driver must shift by the header of a served file.
enum class FileFunction : int {
    Read = 0,
    Write = 1,
    Seek = 10,
    Close = 11,
    Open = 36,
    Truncate = 100,
};

// The refusal of an open of a file encrypted under another key.
inline constexpr std::uint16_t kAccessDenied = EACCES;

// Results the file system may report for a read or write that it completes
// later. The FUSE backing performs everything synchronously and never reports
// them; the driver still recognises them.
inline constexpr std::uint16_t kErrorUndefined = 0xFFFF;
inline constexpr std::uint16_t kErrorInProgress = EINPROGRESS;
inline constexpr std::uint16_t kErrorWouldBlock = EAGAIN;

// Bits of FileRequest::flags.
inline constexpr std::uint8_t kAccessModeMask = 0x07;  // open: low three bits
inline constexpr std::uint8_t kAccessReadOnly = 0;     // same values as O_RDONLY,
inline constexpr std::uint8_t kAccessWriteOnly = 1;    // O_WRONLY and O_RDWR
inline constexpr std::uint8_t kAccessReadWrite = 2;
inline constexpr std::uint8_t kSeekFromStart = 0;  // seek: the method (the binding
inline constexpr std::uint8_t kSeekFromEnd = 2;    // turns "from here" into "from start")
inline constexpr std::uint8_t kCloseNotFinal = 0;  // close: flush of one of several handles
inline constexpr std::uint8_t kCloseFinal = 2;     // close: the last handle (FUSE release)

// Bits and values of FileRequest::options.
inline constexpr std::uint16_t kOptionReopen = 0x0800;     // open: never set on Linux
inline constexpr std::uint16_t kOptionSwapper = 0x1000;    // open: never set on Linux
inline constexpr std::uint16_t kActionOpenedExisting = 1;  // after an open
inline constexpr std::uint16_t kActionCreated = 2;
inline constexpr std::uint16_t kActionReplaced = 3;

// The path of an open, relative to the mount's root, split into its
// components (UTF-8, as the names are stored). The root alone has no element.
struct ParsedPath {
    std::vector<std::string> elements;

    // Splits "/a/b/c" or "a/b/c" at '/', dropping empty components.
    static ParsedPath fromMountPath(std::string_view path) {
        ParsedPath parsed;
        std::size_t start = 0;
        while (start <= path.size()) {
            std::size_t end = path.find('/', start);
            if (end == std::string_view::npos) end = path.size();
            if (end > start) parsed.elements.emplace_back(path.substr(start, end - start));
            start = end + 1;
        }
        return parsed;
    }
    // The path as the mount names it: "/a/b/c", or "/" for the root.
    std::string mountPath() const {
        std::string path;
        for (const std::string& element : elements) path += "/" + element;
        return path.empty() ? "/" : path;
    }
};

// The process behind a request (fuse_get_context()).
struct RequestCaller {
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

// One request. Which fields a function reads and sets:
//   Open     in:  systemFileNumber (the binding's number for this open,
//                 not 0 and not in use), flags (access mode), openFlags,
//                 createMode, parsedPath, options (reopen/swapper bits), caller
//            out: error, fileHandle, options := the action taken (1, 2, 3),
//                 position := the file's size as the caller is to see it
//            The driver may take O_TRUNC out of openFlags and cut the file
//            itself after the open (an encrypted file keeps its header). When
//            an open fails, the driver has closed what it opened.
//   Read     in:  systemFileNumber, fileHandle, position, length, data
//            out: error, length := bytes read (fewer at the end of the file)
//   Write    in:  the same; out: error, length := bytes written
//   Seek     in:  flags (method), position (a signed displacement)
//            out: error, position := the new position from the start
//   Close    in:  flags (kCloseFinal or not), options (a close option value)
//            out: error
//   Truncate in:  fileHandle, position := the new length; out: error
// The driver may change position, length, flags and options and the bytes at
// data while it works on a request, and restores what the caller relies on
// (a write's buffer holds its plain data again when the request returns).
struct FileRequest {
    std::uint32_t length = 0;
    std::uint8_t flags = 0;
    // Identifies one open of a file across all handles duplicated from it
    // (one FUSE open, up to its release). 0 is never a valid number: the
    // driver's table uses it to mark a free slot.
    std::uint32_t systemFileNumber = 0;
    const ParsedPath* parsedPath = nullptr;
    std::uint8_t* data = nullptr;
    std::uint16_t options = 0;
    std::uint16_t error = 0;
    std::uint64_t resourceHandle = 0;
    std::uint64_t fileHandle = 0;
    // 64-bit everywhere: files of many GB.
    std::int64_t position = 0;
    // The name as the caller gave it, for requests on a network name
    // (drive 0xFF). Never used on Linux.
    std::string_view unparsedName;
    RequestCaller caller;
    // Open only: the O_* flags besides the access mode (O_CREAT, O_EXCL,
    // O_TRUNC, O_APPEND, ...) and the mode of a created file. The file system
    // below opens with the access mode of `flags`, which the driver may have
    // widened from write-only to read-write, and with these flags.
    int openFlags = 0;
    std::uint32_t createMode = 0;
    // Open only, set by the hook: the open sees files as its caller alone
    // does (a process the driver exempts sees them as stored), so its bytes
    // must never meet those of other opens in the page cache.
    bool callerOwnView = false;
};

// The file system below the hook.
class FileSystemBelow {
public:
    virtual ~FileSystemBelow() = default;

    // Performs the request as the file system would without the driver: the
    // file system's own function for `function`. The driver uses it both to
    // pass a request on untouched and to have a request it changed performed.
    [[nodiscard]] virtual int perform(FileFunction function, FileRequest& request) = 0;

    // The opened file's own functions, used with the driver's private
    // requests to read and write headers: they work on request.fileHandle at
    // request.position with request.length bytes at request.data, and set
    // error and length (bytes done) as perform does.
    //
    // readFile is the driver's own read, on its own account: it reads also
    // through an open made for writing only (the program's access mode is
    // what the open below was checked for), and its bytes never reach the
    // program. The program's reads are perform(Read), which such an open
    // refuses (EBADF).
    [[nodiscard]] virtual int readFile(FileRequest& request) = 0;
    [[nodiscard]] virtual int writeFile(FileRequest& request) = 0;
    // Closes request.fileHandle for good.
    [[nodiscard]] virtual int closeFile(FileRequest& request) = 0;
    // Sets the stored length of request.fileHandle to request.position.
    [[nodiscard]] virtual int truncateFile(FileRequest& request) = 0;
    // The stored size of request.fileHandle, in `size`.
    [[nodiscard]] virtual int fileSize(FileRequest& request, std::int64_t& size) = 0;
    // Whether request.fileHandle, now `storedSize` bytes long, can be grown
    // to `newSize` bytes that are all written: 0; EFBIG when the file system
    // (or the process's limit) allows no file that long; ENOSPC when its free
    // space cannot hold the added bytes. Changes nothing. A 0 is no promise:
    // another writer may take the space first.
    [[nodiscard]] virtual int checkGrowth(FileRequest& request, std::int64_t storedSize, std::int64_t newSize) = 0;
};

// Reads the first bytes of a file that is not open, for the size that stat
// shows. Returns how many bytes it put into `out` (fewer than asked at the
// end of the file or when the file cannot be read).
class HeaderSource {
public:
    virtual ~HeaderSource() = default;
    [[nodiscard]] virtual std::size_t readStart(std::uint8_t* out, std::size_t count) = 0;
};

// A stat of a file in the mount.
struct SizeQuery {
    std::uint8_t drive = 3;  // 1 = A, 2 = B, 3 = C, ...
    const ParsedPath* parsedPath = nullptr;
    RequestCaller caller;
    std::int64_t storedSize = 0;
    // The open the stat is made through (fgetattr), or 0 for a stat by path.
    std::uint32_t systemFileNumber = 0;
};

// How processes see files at the moment, for what the kernel may cache.
struct ViewState {
    // Moves on at every change that can change how some process sees a file:
    // a process becoming exempt or ceasing to be, the service switched on or
    // off, settings loaded.
    std::uint64_t generation = 0;
    // Every process that opens or stats a file now sees it as every other
    // does: the service is on, no process is exempt and no rule serves one
    // program only. Then a served file's plain bytes and size are the same
    // for all, and the kernel may cache them: pages, sizes, attributes.
    bool uniform = false;
    // Every process that is not exempt sees files alike (uniform but for the
    // exempt ones): the service is on and no rule serves one program only.
    // An exempt process sees files as stored, through opens of its own; the
    // others' plain bytes are still the same for all of them.
    bool uniformBesideExempt = false;
};

// What the driver offers the binding.
class FileSystemHook {
public:
    virtual ~FileSystemHook() = default;

    // Every open, read, write, seek, close and truncate of the mount. `drive`
    // is the mount's drive letter setting (1 = A, 3 = C); the canonical paths
    // of its files begin with that letter. Returns the request's result.
    [[nodiscard]] virtual int onRequest(FileFunction function, std::uint8_t drive, FileRequest& request,
                                        FileSystemBelow& below) = 0;

    // The size that stat shows: for an open the driver serves, and for a file
    // that an open by the same process would serve now, the stored size less
    // the header; otherwise the stored size. Calls `header` only when the
    // answer depends on the file's first bytes.
    [[nodiscard]] virtual std::int64_t presentedSize(const SizeQuery& query, HeaderSource& header) = 0;

    // Whether the open with this number is served (its reads and writes are
    // transformed): the binding must not let the page cache mix it with the
    // stored view.
    [[nodiscard]] virtual bool isServed(std::uint32_t systemFileNumber) const = 0;

    // How processes see files now. A hook that does not say keeps every
    // served file off the page cache.
    [[nodiscard]] virtual ViewState viewState() const { return {}; }
};

}  // namespace platform
