/*
 * Runs passes one at a time on a thread of its own. run posts a pointer to the pass under the
 * mutex and waits; serve takes it, runs it unlocked and posts the result. Both sides share one
 * condition variable.
 */
#include "program/core/CipherThread.h"

#include <system_error>
#include <utility>

namespace core {

CipherThread::CipherThread() {
    try {
        m_thread = std::thread([this] { serve(); });
    } catch (const std::system_error&) {
        // No thread: the passes run on the caller's thread.
    }
}

CipherThread::~CipherThread() {
    if (!m_thread.joinable()) return;
    {
        std::lock_guard lock(m_mutex);
        m_ending = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

std::int16_t CipherThread::run(const std::function<std::int16_t()>& pass) {
    if (!m_thread.joinable()) return pass();
    std::unique_lock lock(m_mutex);
    // A pointer is enough, since run does not return before the pass has ended.
    m_pass = &pass;
    m_done = false;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_done; });
    return m_result;
}

void CipherThread::serve() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_ending || m_pass != nullptr; });
        if (m_pass == nullptr) return;  // ending, nothing waits
        // Clearing the pointer keeps the next wait from running the same pass again.
        const std::function<std::int16_t()>* pass = std::exchange(m_pass, nullptr);
        lock.unlock();
        std::int16_t result = -1;
        try {
            result = (*pass)();
        } catch (...) {
        }
        lock.lock();
        m_result = result;
        m_done = true;
        m_changed.notify_all();
    }
}

}  // namespace core
