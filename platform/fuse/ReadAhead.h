#pragma once
// SOURCE read ahead of the mount's readers that read a file in order.
//
// The kernel reads ahead of a reader of the mount by a window of its own
// and asks the mount for it in requests of up to a mebibyte; each request
// reads SOURCE, whose own read-ahead follows only the mount's reads. Readers
// in order (several of one open, each its own stream, or one that reads
// fast) thus reach the end of SOURCE's read-ahead now and then, and the
// request that reads there waits for the disk while its reader waits for the
// request: the disk and the mount take turns instead of working side by
// side. So once reads of an open follow one another, SOURCE is asked
// (POSIX_FADV_WILLNEED) for the next half `window` of that stream, and for
// another half each time the stream comes within half a window of what was
// asked: it stays between half a window and a window ahead. Threads of their
// own ask, a few at once: an ask waits while the kernel finds pages for its
// range (1.5-3.5 ms for 8 MiB here) and may wait for room in the disk's
// queue.
//
// Only a hint to SOURCE's page cache: no reader sees a byte that depends on
// it. Reads shorter than `smallest` are not followed (random 4 KiB reads pay
// nothing), and a stream no longer followed is forgotten when newer ones
// take its place.
//
// Thread-safe.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform::fuse_backing {

class ReadAhead {
public:
    struct Settings {
        std::size_t smallest = 64 << 10;  // the shortest read followed
        off_t window = 16 << 20;          // how far SOURCE is read ahead of a stream
        unsigned threads = 4;             // that ask at once
    };
    // Asks SOURCE, by its descriptor `fd`, for `length` bytes at `offset`.
    using Advise = std::function<void(int fd, off_t offset, off_t length)>;

    ReadAhead() : ReadAhead(adviseWillNeed, Settings{}) {}
    ReadAhead(Advise advise, Settings settings) : m_advise(std::move(advise)), m_settings(settings) {}
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead();

    // A read of `length` bytes at `offset` has been answered by the open whose
    // descriptor of SOURCE is `fd`. Offsets as the reads name them: where
    // SOURCE holds the bytes a little further on (a served file's header),
    // a hint of mebibytes need not know.
    void read(int fd, off_t offset, std::size_t length);
    // `fd` is about to be closed: nothing more is asked for it, and an ask
    // under way for it has ended when this returns.
    void closing(int fd);

    // POSIX_FADV_WILLNEED: the kernel starts reading the range and returns.
    // It reads no more at one advice than the device reads ahead (the
    // larger of its read-ahead and its largest request): the range is
    // advised in pieces of the read-ahead of the device that holds `fd`.
    static void adviseWillNeed(int fd, off_t offset, off_t length);
    // That read-ahead, as /sys tells it for the device `device`; 128 KiB,
    // the kernel's own default, where it does not.
    static off_t deviceReadAhead(dev_t device);

private:
    // Reads that follow one another: where the last ended, how far SOURCE
    // has been asked for, and when the stream was last read (by m_clock).
    struct Stream {
        off_t end = 0;
        off_t asked = 0;
        std::uint64_t used = 0;
    };
    struct Ask {
        int fd;
        off_t offset;
        off_t length;
    };
    static constexpr std::size_t kStreamsPerOpen = 8;
    static constexpr std::size_t kMostQueued = 64;

    void run();

    const Advise m_advise;
    const Settings m_settings;
    std::mutex m_mutex;  // guards everything below
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::unordered_map<int, std::vector<Stream>> m_opens;
    std::deque<Ask> m_queue;
    std::uint64_t m_clock = 0;
    std::vector<int> m_asking;  // the descriptors of the asks under way
    unsigned m_idle = 0;        // threads waiting for an ask
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

}  // namespace platform::fuse_backing
