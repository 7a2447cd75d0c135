// A disk with a volatile write cache, for power-cut tests: a FUSE file system
// that holds one file, "disk", to be used as the backing file of a loop
// device. Writes go to a cache; an fsync of the file (what the loop device
// does for a flush or a write that must reach the medium) makes everything
// written so far durable. Writing anything to the file "cut" is the power
// cut: the cache is dropped, every later write and sync is ignored, and what
// was durable is written to DUMP, a plain image that a new loop device can
// mount.
//
//   volatile_disk MOUNTPOINT SIZE_MIB DUMP      (stays in the foreground)

#define FUSE_USE_VERSION 314
#include <fuse3/fuse.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kBlock = 4096;

struct Disk {
    std::vector<char> durable;
    std::map<std::size_t, std::vector<char>> cached;  // block number -> contents
    bool cut = false;
    std::string dump;
};

Disk g_disk;  // FUSE's callbacks have no other way in; this program has one disk

const char* block(std::size_t number) {
    const auto cached = g_disk.cached.find(number);
    return cached != g_disk.cached.end() ? cached->second.data() : g_disk.durable.data() + number * kBlock;
}

void commit() {
    for (const auto& [number, data] : g_disk.cached) std::memcpy(g_disk.durable.data() + number * kBlock, data.data(), kBlock);
    g_disk.cached.clear();
}

void powerCut() {
    if (g_disk.cut) return;
    g_disk.cut = true;
    g_disk.cached.clear();
    const int fd = ::open(g_disk.dump.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < g_disk.durable.size()) {
        const ssize_t put = ::write(fd, g_disk.durable.data() + done, g_disk.durable.size() - done);
        if (put <= 0) break;
        done += static_cast<std::size_t>(put);
    }
    ::fsync(fd);
    ::close(fd);
}

int getattr(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof *st);
    const std::string name = path;
    if (name == "/") {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else if (name == "/disk") {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(g_disk.durable.size());
    } else if (name == "/cut") {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
    } else {
        return -ENOENT;
    }
    return 0;
}

int openFile(const char* path, fuse_file_info* fi) {
    const std::string name = path;
    if (name != "/disk" && name != "/cut") return -ENOENT;
    fi->direct_io = 1;  // every write comes here, none waits in a page cache
    return 0;
}

int truncateFile(const char* path, off_t, fuse_file_info*) { return std::string(path) == "/cut" ? 0 : -EPERM; }

int readFile(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*) {
    if (std::string(path) != "/disk") return 0;
    const auto total = static_cast<off_t>(g_disk.durable.size());
    if (offset >= total) return 0;
    size = std::min<size_t>(size, static_cast<size_t>(total - offset));
    std::size_t done = 0;
    while (done < size) {
        const std::size_t at = static_cast<std::size_t>(offset) + done;
        const std::size_t within = at % kBlock;
        const std::size_t count = std::min(size - done, kBlock - within);
        std::memcpy(buffer + done, block(at / kBlock) + within, count);
        done += count;
    }
    return static_cast<int>(size);
}

int writeFile(const char* path, const char* data, size_t size, off_t offset, fuse_file_info*) {
    if (std::string(path) == "/cut") {
        powerCut();
        return static_cast<int>(size);
    }
    if (g_disk.cut) return static_cast<int>(size);  // the power is off: nothing lands
    const auto total = static_cast<off_t>(g_disk.durable.size());
    if (offset >= total) return -ENOSPC;
    size = std::min<size_t>(size, static_cast<size_t>(total - offset));
    std::size_t done = 0;
    while (done < size) {
        const std::size_t at = static_cast<std::size_t>(offset) + done;
        const std::size_t number = at / kBlock;
        const std::size_t within = at % kBlock;
        const std::size_t count = std::min(size - done, kBlock - within);
        auto cached = g_disk.cached.find(number);
        if (cached == g_disk.cached.end()) {
            const char* current = g_disk.durable.data() + number * kBlock;
            cached = g_disk.cached.emplace(number, std::vector<char>(current, current + kBlock)).first;
        }
        std::memcpy(cached->second.data() + within, data + done, count);
        done += count;
    }
    return static_cast<int>(size);
}

int syncFile(const char*, int, fuse_file_info*) {
    if (!g_disk.cut) commit();
    return 0;
}

int readDirectory(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "disk", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "cut", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: volatile_disk MOUNTPOINT SIZE_MIB DUMP\n");
        return 2;
    }
    g_disk.durable.assign(static_cast<std::size_t>(std::atoi(argv[2])) << 20, 0);
    g_disk.dump = argv[3];
    fuse_operations operations{};
    operations.getattr = getattr;
    operations.open = openFile;
    operations.truncate = truncateFile;
    operations.read = readFile;
    operations.write = writeFile;
    operations.fsync = syncFile;
    operations.readdir = readDirectory;
    char program[] = "volatile_disk";
    char foreground[] = "-f";
    char single[] = "-s";
    char* fuseArgs[] = {program, foreground, single, argv[1], nullptr};
    return fuse_main(4, fuseArgs, &operations, nullptr);
}
