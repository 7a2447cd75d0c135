/*
 * Surrounds the driver so that tests can send requests in from above and look at the stored bytes
 * underneath. A harness helper fills a FileRequest and hands it to the driver together with the
 * file system, which does the work on files kept in a map. An area reaches the driver as registers
 * plus a block, just as a control call does. Messages are recorded in public containers, and
 * process data is served from others that a test fills. A separate cipher computes expected bytes
 * without the driver's help.
 */
#pragma once
// Fakes for the driver's platform: a file system held in memory behind the
// request interface, a process table, a message recorder, and a builder for
// communication areas.

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "driver/CommunicationArea.h"
#include "driver/Driver.h"
#include "platform/ControlService.h"
#include "platform/DriverMessages.h"
#include "platform/FileSystemHook.h"
#include "platform/ProcessIdentity.h"

namespace drivertest {

using Bytes = std::vector<std::uint8_t>;
using platform::FileFunction;
using platform::FileRequest;

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Files by their mount-relative path ("DATA/REPORT.TXT"), and the opens on
// them. A failure can be injected for any call.
class MemoryFileSystem final : public platform::FileSystemBelow {
public:
    // The request is copied before the file system changes it. Its pointers to path and data are
    // copied as pointers and may be stale after the call, so later checks should use only its
    // plain values.
    struct Call {
        FileFunction function;
        FileRequest request;
    };
    enum class Entry { Perform, ReadFile, WriteFile, CloseFile, TruncateFile, FileSize, CheckGrowth };

    std::map<std::string, Bytes> files;
    std::vector<Call> performed;  // every perform(), as it arrived
    // The file system's limits, as checkGrowth() reports them.
    std::int64_t maxFileSize = std::numeric_limits<std::int64_t>::max();
    // Compared with the growth asked for in a single call; writes do not use it up.
    std::int64_t freeBytes = std::numeric_limits<std::int64_t>::max();
    // Answers an errno value to make that call fail, 0 to let it run.
    std::function<int(Entry, FileFunction, const FileRequest&)> failWith;

    // Builds the key used in the files map, without a leading slash. A request without a parsed
    // path gives an empty string.
    static std::string pathOf(const FileRequest& request) {
        std::string path;
        if (!request.parsedPath) return path;
        for (const std::string& element : request.parsedPath->elements) {
            if (!path.empty()) path.push_back('/');
            path += element;
        }
        return path;
    }

    std::size_t openHandles() const {
        std::lock_guard lock(m_lock);
        return m_handles.size();
    }
    bool ready() const { return true; }
    void put(const std::string& path, const Bytes& bytes) {
        std::lock_guard lock(m_lock);
        files[path] = bytes;
    }
    // Gives a copy, so the result stays stable while other threads write. A missing file and an
    // empty one look the same.
    Bytes stored(const std::string& path) const {
        std::lock_guard lock(m_lock);
        auto it = files.find(path);
        return it == files.end() ? Bytes{} : it->second;
    }

    // Takes the program's requests. Each is recorded before a failure is injected, so failed ones
    // are listed too; direct calls to the other methods are not recorded.
    int perform(FileFunction function, FileRequest& request) override {
        std::lock_guard lock(m_lock);
        performed.push_back({function, request});
        if (int error = injected(Entry::Perform, function, request)) return fail(request, error);
        switch (function) {
            case FileFunction::Open:
                return open(request);
            case FileFunction::Read:
                return read(request);
            case FileFunction::Write:
                return write(request);
            case FileFunction::Seek:
                return seek(request);
            case FileFunction::Close:
                // Only the final close gives up the handle; an earlier one merely succeeds.
                // closeFile takes m_lock a second time, which works because the mutex is
                // recursive.
                if (request.flags == platform::kCloseFinal) return closeFile(request);
                return done(request);
            case FileFunction::Truncate:
                return truncate(request);
        }
        return fail(request, EINVAL);
    }
    int readFile(FileRequest& request) override {
        std::lock_guard lock(m_lock);
        if (int error = injected(Entry::ReadFile, FileFunction::Read, request)) return fail(request, error);
        return read(request, true);
    }
    int writeFile(FileRequest& request) override {
        std::lock_guard lock(m_lock);
        if (int error = injected(Entry::WriteFile, FileFunction::Write, request)) return fail(request, error);
        // Writing has no exception for the driver: an open for reading only refuses its own writes
        // too.
        return write(request);
    }
    int closeFile(FileRequest& request) override {
        std::lock_guard lock(m_lock);
        // erase returns 0 for an unknown handle, so closing twice gives EBADF.
        if (m_handles.erase(request.fileHandle) == 0) return fail(request, EBADF);
        return done(request);
    }
    int truncateFile(FileRequest& request) override {
        std::lock_guard lock(m_lock);
        if (int error = injected(Entry::TruncateFile, FileFunction::Truncate, request)) return fail(request, error);
        return truncate(request);
    }
    int fileSize(FileRequest& request, std::int64_t& size) override {
        std::lock_guard lock(m_lock);
        // The error is returned without being stored in the request, and size is left untouched.
        if (int error = injected(Entry::FileSize, FileFunction::Seek, request)) return error;
        Bytes* file = fileOf(request);
        if (!file) return EBADF;
        size = static_cast<std::int64_t>(file->size());
        return 0;
    }

    // Checks only and changes nothing. The size limit comes first, then the growth: from 100 to
    // 150 bytes with 40 free gives ENOSPC. Shrinking yields a negative growth, which passes unless
    // freeBytes is set below zero.
    int checkGrowth(FileRequest& request, std::int64_t storedSize, std::int64_t newSize) override {
        std::lock_guard lock(m_lock);
        if (int error = injected(Entry::CheckGrowth, FileFunction::Truncate, request)) return error;
        if (newSize > maxFileSize) return EFBIG;
        if (newSize - storedSize > freeBytes) return ENOSPC;
        return 0;
    }

private:
    // Holds the path and no pointer to the contents, so several opens of one path share the same
    // bytes.
    struct Handle {
        std::string path;
        std::uint8_t access;
    };

    int injected(Entry entry, FileFunction function, const FileRequest& request) {
        return failWith ? failWith(entry, function, request) : 0;
    }
    static int fail(FileRequest& request, int error) {
        request.error = static_cast<std::uint16_t>(error);
        return error;
    }
    static int done(FileRequest& request) {
        request.error = 0;
        return 0;
    }
    Handle* handleOf(const FileRequest& request) {
        auto it = m_handles.find(request.fileHandle);
        return it == m_handles.end() ? nullptr : &it->second;
    }
    // Null for an unknown handle, and also for a file that a test has removed from the map since
    // the open.
    Bytes* fileOf(const FileRequest& request) {
        Handle* handle = handleOf(request);
        if (!handle) return nullptr;
        auto it = files.find(handle->path);
        return it == files.end() ? nullptr : &it->second;
    }

    // Both refusals come before the first change: a missing file needs O_CREAT, and O_CREAT with
    // O_EXCL refuses an existing one. The action, the handle and the size go back in the request.
    int open(FileRequest& request) {
        const std::string path = pathOf(request);
        auto it = files.find(path);
        const bool exists = it != files.end();
        if (!exists && (request.openFlags & O_CREAT) == 0) return fail(request, ENOENT);
        if (exists && (request.openFlags & O_CREAT) && (request.openFlags & O_EXCL)) return fail(request, EEXIST);
        if (!exists) it = files.emplace(path, Bytes{}).first;
        const bool truncate = (request.openFlags & O_TRUNC) != 0;
        if (truncate) it->second.clear();
        // Existence is asked first, so a new file opened with O_TRUNC counts as created, not
        // replaced.
        request.options = !exists    ? platform::kActionCreated
                          : truncate ? platform::kActionReplaced
                                     : platform::kActionOpenedExisting;
        request.fileHandle = m_nextHandle++;
        m_handles[request.fileHandle] = {path, static_cast<std::uint8_t>(request.flags & platform::kAccessModeMask)};
        // The size after the open goes back in position, so it is 0 for a new or truncated file.
        request.position = static_cast<std::int64_t>(it->second.size());
        return done(request);
    }
    // The driver's own reads (`ownAccount`) go through any open; the
    // program's only through one it may read from.
    int read(FileRequest& request, bool ownAccount = false) {
        Handle* handle = handleOf(request);
        Bytes* file = fileOf(request);
        if (!handle || !file || (!ownAccount && handle->access == platform::kAccessWriteOnly))
            return fail(request, EBADF);
        if (request.position < 0) return fail(request, EINVAL);
        const auto position = static_cast<std::size_t>(request.position);
        // Reading 5 bytes at 8 from a file of 10 gives 2, and reading at 10 gives 0, which is
        // still a success. The count goes back in length.
        const std::size_t count =
            position >= file->size() ? 0 : std::min<std::size_t>(request.length, file->size() - position);
        std::copy_n(file->begin() + static_cast<std::ptrdiff_t>(position), count, request.data);
        request.length = static_cast<std::uint32_t>(count);
        return done(request);
    }
    int write(FileRequest& request) {
        Handle* handle = handleOf(request);
        Bytes* file = fileOf(request);
        if (!handle || !file || handle->access == platform::kAccessReadOnly) return fail(request, EBADF);
        if (request.position < 0) return fail(request, EINVAL);
        const auto position = static_cast<std::size_t>(request.position);
        // The gap between the old end and the position is filled with zeros: 4 bytes written at 8
        // into a file of 5 make 12, with bytes 5 to 7 zero.
        if (file->size() < position + request.length) file->resize(position + request.length);
        std::copy_n(request.data, request.length, file->begin() + static_cast<std::ptrdiff_t>(position));
        return done(request);
    }
    int seek(FileRequest& request) {
        Bytes* file = fileOf(request);
        if (!file) return fail(request, EBADF);
        // Without the from-end flag, position is an absolute offset. From the end of a 10-byte
        // file, -3 leads to 7; a target beyond the end is allowed.
        std::int64_t target = request.position;
        if (request.flags == platform::kSeekFromEnd) target += static_cast<std::int64_t>(file->size());
        if (target < 0) return fail(request, EINVAL);
        request.position = target;
        return done(request);
    }
    // The new length travels in position, and resize cuts the file or extends it with zeros.
    int truncate(FileRequest& request) {
        Handle* handle = handleOf(request);
        Bytes* file = fileOf(request);
        if (!handle || !file || handle->access == platform::kAccessReadOnly) return fail(request, EINVAL);
        if (request.position < 0) return fail(request, EINVAL);
        file->resize(static_cast<std::size_t>(request.position));
        return done(request);
    }

    // Requests may arrive from several threads, as from a mount's workers.
    mutable std::recursive_mutex m_lock;
    std::map<std::uint64_t, Handle> m_handles;  // guarded by m_lock
    // Counts up and is not set back on a close, so a stale handle does not reach a later open.
    std::uint64_t m_nextHandle = 100;
};

class RecordingMessages final : public platform::DriverMessages {
public:
    // The vectors run in parallel: entry i of each belongs to message i. show fills them under one
    // lock, so messages from several threads stay in step.
    std::vector<std::string> texts;
    std::vector<std::string> captions;
    std::vector<std::uint32_t> styles;
    std::vector<std::string> paths;     // the file a message is about
    std::vector<std::string> programs;  // ... and its program
    std::mutex m_lock;
    void show(const platform::DriverMessage& message) noexcept override {
        std::lock_guard lock(m_lock);
        texts.emplace_back(message.text);
        paths.emplace_back(message.path);
        programs.emplace_back(message.program);
        captions.emplace_back(message.caption);
        styles.push_back(message.style);
    }
};

class MemoryImage final : public platform::ProgramImage {
public:
    // The counter belongs to the caller and must outlive the image.
    explicit MemoryImage(Bytes bytes, int* reads) : m_bytes(std::move(bytes)), m_reads(reads) {}
    std::int64_t size() const override { return static_cast<std::int64_t>(m_bytes.size()); }
    bool readAt(std::int64_t position, std::uint8_t* out, std::size_t count, std::size_t& done) override {
        ++*m_reads;
        const auto at = static_cast<std::size_t>(position);
        // A short read is reported through done, not as a failure: 4 bytes asked for at 8 in a
        // 10-byte image give 2.
        done = at >= m_bytes.size() ? 0 : std::min(count, m_bytes.size() - at);
        std::copy_n(m_bytes.begin() + static_cast<std::ptrdiff_t>(at), done, out);
        return true;
    }

private:
    Bytes m_bytes;
    int* m_reads;
};

class FakeProcesses final : public platform::ProcessIdentity {
public:
    std::map<std::uint32_t, std::string> executables;   // pid → path
    std::map<std::string, Bytes> images;                // path → contents
    std::map<std::uint32_t, std::uint64_t> startTimes;  // pid → start time; 1 when not named
    std::set<std::uint32_t> ended;                      // pids with no process now
    int imageReads = 0;
    int imageOpens = 0;

    // An ended pid wins over an entry in startTimes. Changing a pid's start time makes it look
    // like a new process under the same number.
    std::optional<std::uint64_t> startTime(std::uint32_t pid) override {
        if (ended.contains(pid)) return std::nullopt;
        auto it = startTimes.find(pid);
        return it == startTimes.end() ? 1 : it->second;
    }

    std::optional<std::string> executablePath(std::uint32_t pid) override {
        auto it = executables.find(pid);
        if (it == executables.end()) return std::nullopt;
        return it->second;
    }
    // Attempts are counted before the lookups, so failed ones count too. The image counts its
    // reads in this object, which must therefore outlive it.
    std::unique_ptr<platform::ProgramImage> openExecutable(std::uint32_t pid) override {
        ++imageOpens;
        auto it = executables.find(pid);
        if (it == executables.end()) return nullptr;
        auto image = images.find(it->second);
        if (image == images.end()) return nullptr;
        return std::make_unique<MemoryImage>(image->second, &imageReads);
    }
};

// A communication area, field by field.
struct AreaBuilder {
    // Layout as the setters write it: mark at 0 to 7, key at 8 to 23, key name at 24 to 39,
    // options at 40, sum at 41 and 42 with the low byte first, XOR value at 43, application name
    // from 44 to 243 at most, then the rules.
    std::array<std::uint8_t, driver::kAreaSize> bytes{};

    AreaBuilder() { mark("RwTk3.00"); }
    AreaBuilder& mark(std::string_view text) {
        std::memcpy(bytes.data(), text.data(), std::min<std::size_t>(text.size(), 8));
        return *this;
    }
    AreaBuilder& keyText(std::string_view text) {
        // Clearing first keeps the tail of a longer earlier key from staying behind.
        std::fill_n(bytes.begin() + 8, 16, 0);
        std::memcpy(bytes.data() + 8, text.data(), std::min<std::size_t>(text.size(), 16));
        return *this;
    }
    // Sets only the first two key bytes, low byte first, and leaves the others: 0x8421 becomes 21
    // 84.
    AreaBuilder& keyWord(std::uint16_t word) {
        bytes[8] = static_cast<std::uint8_t>(word & 0xFF);
        bytes[9] = static_cast<std::uint8_t>(word >> 8);
        return *this;
    }
    AreaBuilder& keyName(std::string_view name) {
        std::fill_n(bytes.begin() + 24, 16, 0);
        std::memcpy(bytes.data() + 24, name.data(), std::min<std::size_t>(name.size(), 16));
        return *this;
    }
    AreaBuilder& byte(std::size_t offset, std::uint8_t value) {
        bytes[offset] = value;
        return *this;
    }
    // Must come before the rules are placed: the length of the name decides where they start, and
    // clearing the name field would wipe rules already in it.
    AreaBuilder& app(std::uint8_t options, std::string_view name, std::uint16_t sum = 0, std::uint8_t xorValue = 0) {
        bytes[40] = options;
        bytes[41] = static_cast<std::uint8_t>(sum & 0xFF);
        bytes[42] = static_cast<std::uint8_t>(sum >> 8);
        bytes[43] = xorValue;
        std::fill_n(bytes.begin() + 44, 200, 0);
        std::memcpy(bytes.data() + 44, name.data(), std::min<std::size_t>(name.size(), 200));
        return *this;
    }
    // Library-form rules (flags, pattern), or monitor form with attribute
    // bytes; placed after AppName.
    AreaBuilder& rules(const std::vector<std::pair<std::uint8_t, std::string>>& entries) {
        return rulesAt(ruleStart(), entries, std::nullopt);
    }
    AreaBuilder& monitorRules(const std::vector<std::pair<std::uint8_t, std::string>>& entries,
                              const std::vector<std::uint8_t>& attributes) {
        return rulesAt(ruleStart(), entries, attributes);
    }
    // One past the zero after the name: EDIT.EXE ends at 51, its zero is at 52 and the rules start
    // at 53. A name of 200 bytes has no zero, which gives 244.
    std::size_t ruleStart() const {
        const void* zero = std::memchr(bytes.data() + 44, 0, 200);
        return zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - bytes.data()) + 1 : 244;
    }
    // Writes flags, the attribute if given, the pattern and a zero for each entry, then 0xFF as
    // the end mark. There must be an attribute for every entry if they are given at all, and the
    // whole list must fit in the area.
    AreaBuilder& rulesAt(std::size_t at, const std::vector<std::pair<std::uint8_t, std::string>>& entries,
                         std::optional<std::vector<std::uint8_t>> attributes) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            bytes[at++] = entries[i].first;
            if (attributes) bytes[at++] = (*attributes)[i];
            std::memcpy(bytes.data() + at, entries[i].second.data(), entries[i].second.size());
            at += entries[i].second.size();
            bytes[at++] = 0;
        }
        bytes[at] = 0xFF;
        return *this;
    }
};

// A memory block at SI:DI for a set-area request.
inline platform::RegisterRecord setAreaRegisters() {
    platform::RegisterRecord regs;
    regs.ax = driver::kSetAreaRequest;
    regs.si = 0x1234;
    regs.di = 0x0010;
    return regs;
}

// The mask of the byte at body position q, straight from its definition:
// (128 - q mod 128) XOR the low byte of the key turned left by q mod 16.
inline std::uint8_t referenceMask(std::uint64_t q, std::uint16_t rotatedKey) {
    // For a key of 0x8421, position 0 gives 0x80 XOR 0x21 = 0xA1 and position 1 gives 0x7F XOR
    // 0x43 = 0x3C. Since 16 divides 128, the masks repeat after 128 bytes.
    const unsigned turn = static_cast<unsigned>(q % 16);
    const auto turned =
        static_cast<std::uint16_t>(turn == 0 ? rotatedKey : (rotatedKey << turn) | (rotatedKey >> (16 - turn)));
    return static_cast<std::uint8_t>((128 - q % 128) ^ (turned & 0xFF));
}

// XOR undoes itself, so the same call encrypts and decrypts. position belongs to the first byte of
// data, which lets a test check a piece from the middle of a body.
inline Bytes referenceCipher(Bytes data, std::uint64_t position, std::uint16_t rotatedKey) {
    for (std::size_t i = 0; i < data.size(); ++i) data[i] ^= referenceMask(position + i, rotatedKey);
    return data;
}

// The driver over a file system below (by default the memory one), with
// helpers that make requests as the FUSE binding does. Paths are
// mount-relative ("DATA/REPORT.TXT"); the mount's drive letter is C.
template <typename Below>
struct BasicHarness {
    static constexpr std::uint8_t kDriveC = 3;
    static constexpr std::uint32_t kPid = 10;

    BasicHarness() : BasicHarness(driver::DriverOptions{}) {}
    explicit BasicHarness(driver::DriverOptions options) : driver(messages, processes, std::move(options)) {}

    Below fs;
    RecordingMessages messages;
    FakeProcesses processes;
    // Declared after messages and processes, so both exist before its constructor receives them
    // and outlast it.
    driver::Driver driver;
    // Each open takes a number of its own, even one that fails, so two opens of one file stay
    // distinct.
    std::uint32_t nextNumber = 1;

    // Goes through the set-area control call, so the driver judges the block and sets its own
    // state.
    void load(const AreaBuilder& area) {
        platform::RegisterRecord regs = setAreaRegisters();
        platform::ChannelMachine machine(regs, area.bytes);
        (void)driver.onInterrupt(regs, machine);
    }

    // Returns the request to use for later calls on this open. The parsed path is a local, so the
    // pointer to it is cleared before the request leaves.
    FileRequest open(const std::string& path, std::uint8_t access, int openFlags = 0, std::uint32_t pid = kPid,
                     int* result = nullptr) {
        const platform::ParsedPath parsed = platform::ParsedPath::fromMountPath(path);
        FileRequest request;
        request.systemFileNumber = nextNumber++;
        request.flags = access;
        request.openFlags = openFlags;
        request.parsedPath = &parsed;
        request.caller.pid = pid;
        const int r = driver.onRequest(FileFunction::Open, kDriveC, request, fs);
        if (result) *result = r;
        request.parsedPath = nullptr;
        return request;
    }
    FileRequest create(const std::string& path, std::uint32_t pid = kPid) {
        return open(path, platform::kAccessReadWrite, O_CREAT, pid);
    }

    Bytes read(FileRequest& file, std::int64_t position, std::uint32_t count, int* result = nullptr) {
        Bytes buffer(count);
        file.position = position;
        file.length = count;
        // Points into a local buffer and is stale after the return; each read or write sets it
        // anew.
        file.data = buffer.data();
        const int r = driver.onRequest(FileFunction::Read, kDriveC, file, fs);
        if (result) *result = r;
        // length comes back as the count of bytes read; a failed read gives an empty result.
        buffer.resize(r == 0 ? file.length : 0);
        return buffer;
    }
    int write(FileRequest& file, std::int64_t position, Bytes& data) {
        file.position = position;
        file.length = static_cast<std::uint32_t>(data.size());
        file.data = data.data();
        return driver.onRequest(FileFunction::Write, kDriveC, file, fs);
    }
    int write(FileRequest& file, std::int64_t position, std::string_view text) {
        Bytes data = bytesOf(text);
        return write(file, position, data);
    }
    int truncate(FileRequest& file, std::int64_t length) {
        file.position = length;
        return driver.onRequest(FileFunction::Truncate, kDriveC, file, fs);
    }
    int close(FileRequest& file, std::uint8_t flags = platform::kCloseFinal, std::uint16_t options = 0) {
        // This replaces the access mode that open left in flags.
        file.flags = flags;
        file.options = options;
        return driver.onRequest(FileFunction::Close, kDriveC, file, fs);
    }
    // Reads at most 1 MiB unless another limit is given, so a longer file would come back cut.
    Bytes readAll(FileRequest& file, std::uint32_t limit = 1 << 20) { return read(file, 0, limit); }
};

using DriverHarness = BasicHarness<MemoryFileSystem>;

}  // namespace drivertest
