#pragma once
// A few threads that live as long as one file pass and work the blocks of
// one chunk at a time, so that the calling thread can read and write other
// chunks meanwhile instead of starting threads for every chunk.
//
// A chunk is cut into pieces of one file block (the last piece may be
// shorter); the crew's threads and the calling thread, once it joins in
// finish(), take pieces in turn until none is left. Each piece goes to the
// work function with its own file offset, so the function must be safe to
// run on different pieces of a chunk at once and must not throw.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korveld {

class BlockCrew {
public:
    using Work = std::function<void(std::uint8_t* data, std::size_t count, std::uint64_t offset)>;

    // Starts up to `helpers` threads; those that cannot be started leave
    // their part to the others, with none at all to the calling thread.
    explicit BlockCrew(unsigned helpers);
    BlockCrew(const BlockCrew&) = delete;
    BlockCrew& operator=(const BlockCrew&) = delete;
    ~BlockCrew();

    unsigned helpers() const { return static_cast<unsigned>(m_threads.size()); }

    // Hands data[0, count) out to the crew; `offset` is the file offset of
    // data[0]. Each start is followed by finish() before the next start.
    void start(const Work& work, std::uint8_t* data, std::size_t count, std::uint64_t offset);
    // Works pieces alongside the crew until the chunk is done.
    void finish();

private:
    void serve();
    // Works pieces of the chunk of `round` until there are none left or
    // another round has begun.
    void workPieces(std::uint64_t round);

    std::mutex m_mutex;  // guards everything below but m_threads
    std::condition_variable m_begun;
    std::condition_variable m_ended;
    std::uint64_t m_round = 0;  // counts starts
    bool m_closing = false;
    const Work* m_work = nullptr;
    std::uint8_t* m_data = nullptr;
    std::size_t m_count = 0;
    std::uint64_t m_offset = 0;
    std::size_t m_pieces = 0;
    std::size_t m_nextPiece = 0;
    std::size_t m_piecesDone = 0;
    std::vector<std::thread> m_threads;  // only the constructor and destructor touch it
};

}  // namespace korveld
