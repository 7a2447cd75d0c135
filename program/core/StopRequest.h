#pragma once
// How a command-line run learns that it is to stop (Ctrl-C, SIGTERM). The
// run asks between files only: the file at hand is always finished, or
// restored from its backup by the workflow, before the run ends.

namespace core {

class StopRequest {
public:
    virtual ~StopRequest() = default;
    // From now on a stop can be requested. Called once the login is done, so
    // that Ctrl-C at the password prompt still ends the program at once.
    virtual void arm() = 0;
    virtual bool requested() const = 0;
};

// SIGINT and SIGTERM set a flag instead of ending the process; a second one
// of them ends it at once.
class SignalStopRequest final : public StopRequest {
public:
    void arm() override;
    bool requested() const override;
};

}  // namespace core
