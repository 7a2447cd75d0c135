/*
 * Shares the pieces of one chunk between helper threads and the caller. start() publishes a round
 * under the mutex and wakes the helpers; serve() and finish() both take pieces through
 * workPieces(), and finish() then waits for pieces still in other hands. The round number keeps a
 * late helper off a chunk it did not wake for.
 */
#include "library/src/BlockCrew.h"

#include "library/src/HeaderFormat.h"

#include <algorithm>

namespace korveld {

BlockCrew::BlockCrew(unsigned helpers) {
    m_threads.reserve(helpers);
    for (unsigned i = 0; i < helpers; ++i) {
        try {
            m_threads.emplace_back([this] { serve(); });
        } catch (...) {
            // Swallowed because an exception leaving here would destroy joinable threads, which
            // ends the program.
            break;
        }
    }
}

BlockCrew::~BlockCrew() {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex, so a helper about to sleep cannot miss it.
        m_closing = true;
    }
    m_begun.notify_all();
    for (auto& t : m_threads) {
        t.join();
    }
}

void BlockCrew::start(const Work& work, std::uint8_t* data, std::size_t count, std::uint64_t offset) {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        ++m_round;
        // Only the address is kept: the work object and the data must outlive finish().
        m_work = &work;
        m_data = data;
        m_count = count;
        m_offset = offset;
        // Rounded up: with 10240-byte blocks, 25000 bytes make 3 pieces, the last of 4520 bytes. A
        // count of 0 makes none, and finish() returns at once.
        m_pieces = (count + kWorkBlockSize - 1) / kWorkBlockSize;
        m_nextPiece = 0;
        m_piecesDone = 0;
    }
    if (!m_threads.empty()) {
        m_begun.notify_all();
    }
}

void BlockCrew::workPieces(std::uint64_t round) {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_round == round && m_nextPiece < m_pieces) {
        const std::size_t piece = m_nextPiece++;
        const std::size_t at = piece * kWorkBlockSize;
        const std::size_t n = std::min(kWorkBlockSize, m_count - at);
        const Work& work = *m_work;
        std::uint8_t* data = m_data + at;
        const std::uint64_t offset = m_offset + at;
        lock.unlock();
        work(data, n, offset);
        lock.lock();
        // The round cannot end while one of its pieces is being worked.
        if (++m_piecesDone == m_pieces) {
            m_ended.notify_all();
        }
    }
}

void BlockCrew::finish() {
    std::uint64_t round = 0;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        round = m_round;
    }
    workPieces(round);
    std::unique_lock<std::mutex> lock(m_mutex);
    // Having no piece left to take does not mean all are done; helpers may still be working
    // theirs.
    m_ended.wait(lock, [this] { return m_piecesDone == m_pieces; });
}

void BlockCrew::serve() {
    std::uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_begun.wait(lock, [&] { return m_closing || (m_round != seen && m_nextPiece < m_pieces); });
            if (m_closing) {
                return;
            }
            seen = m_round;
        }
        workPieces(seen);
    }
}

}  // namespace korveld
