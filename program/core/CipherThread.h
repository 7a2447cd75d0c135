#pragma once
// The thread on which the Blowfish passes of one run are made.
//
// The library keeps the key schedule of the last key a thread used, and a
// copy of that key, until the thread passes another key or ends (korveld.h):
// across the small files of a run that saves building the schedule for each
// file. Made on the caller's thread, the last run's key would stay in the
// program's main or window thread for as long as the program runs. Made
// here, on a thread that ends with the run, it is wiped when the run ends.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace core {

class CipherThread {
public:
    CipherThread();
    // Ends the thread, which wipes what the library kept in it.
    ~CipherThread();
    CipherThread(const CipherThread&) = delete;
    CipherThread& operator=(const CipherThread&) = delete;

    // Runs `pass` on the thread and waits for its result. Where no thread
    // could be had, runs it here and now.
    std::int16_t run(const std::function<std::int16_t()>& pass);

private:
    void serve();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    const std::function<std::int16_t()>* m_pass = nullptr;  // guarded by m_mutex
    std::int16_t m_result = 0;                              // guarded by m_mutex
    bool m_done = false;                                    // guarded by m_mutex
    bool m_ending = false;                                  // guarded by m_mutex
    std::thread m_thread;
};

}  // namespace core
