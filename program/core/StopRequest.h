#pragma once
// How a command-line run learns that it is to stop (Ctrl-C, SIGTERM). The
// run asks between files, and the cipher pass of the file at hand looks at
// flag() between its chunks: a file of one chunk (1 MB) or one already past
// its pass is finished, a larger one is stopped part-way and restored from
// its backup by the workflow, before the run ends.

#include <atomic>

namespace core {

class StopRequest {
public:
    virtual ~StopRequest() = default;
    // From now on a stop can be requested. Called once the login is done, so
    // that Ctrl-C at the password prompt still ends the program at once.
    virtual void arm() = 0;
    virtual bool requested() const = 0;
    // What the cipher pass looks at; none: the file at hand is finished.
    virtual const std::atomic<bool>* flag() const { return nullptr; }
};

// SIGINT and SIGTERM set a flag instead of ending the process; a second one
// of them ends it at once.
class SignalStopRequest final : public StopRequest {
public:
    void arm() override;
    bool requested() const override;
    const std::atomic<bool>* flag() const override;
};

}  // namespace core
