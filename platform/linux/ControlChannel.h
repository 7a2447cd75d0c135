#pragma once
// The control channel of kl386 over a Unix-domain stream socket: the server
// that a running kl386 offers, and the one-shot client that the library's
// service calls use. One connection carries one request and its answer (the
// frames of platform/ControlProtocol.h).
//
// Who may talk: the socket is created with mode 0600, and the server checks
// every peer's user id with SO_PEERCRED before it acts on a request; a peer
// other than the mounting user gets ChannelOutcome::Refused and nothing is
// done. A frame that cannot be read gets Malformed, and the server goes on. The client checks the server the same way: a socket whose
// listener belongs to another user (one planted in a shared directory) is
// treated as no service, so a communication area with its key text never goes
// to another user's process.
//
// One instance per channel: the server holds an exclusive flock on
// "<path>.lock" from claim() until it is destroyed; a second server for the
// same path finds the lock taken and reports AlreadyRunning.

#include "platform/ControlProtocol.h"
#include "platform/linux/UniqueFd.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>

namespace platform::linux_backing {

// Where the control socket lies: KL386_CONTROL when set and not empty;
// otherwise "kl386.control" in $XDG_RUNTIME_DIR, or in /run/user/<uid> when
// that exists; otherwise "kl386.control" in the private directory
// kl386-<uid> of $TMPDIR (when absolute) or /tmp. That directory is the
// user's own: made with mode 0700 by the server, and used only while it is a
// real directory (no link) of the user with no group or other permission
// bits. A bare name in a shared directory would let any user plant a link, a
// lock or a socket there first.
struct ControlPath {
    std::string path;
    // Why the path must not be used, naming the directory; empty when it may.
    std::string problem;
};
enum class MakeDirectory { No, Yes };
ControlPath resolveControlPath(MakeDirectory make);
// The parts of the rule above, for tests: `configured` KL386_CONTROL,
// `runtime` XDG_RUNTIME_DIR (either may be null), `userRun` /run/user/<uid>,
// `sharedTemp` the directory that holds the private one.
ControlPath resolveControlPath(const char* configured, const char* runtime, const std::string& userRun,
                               const std::string& sharedTemp, uid_t uid, MakeDirectory make);
// resolveControlPath(MakeDirectory::No).path.
std::string defaultControlPath();

class ControlServer {
public:
    // Answers one well-formed request from the mounting user. It may throw:
    // the server then answers Malformed and goes on serving.
    using Handler = std::function<ControlAnswer(const ControlRequest&)>;

    enum class [[nodiscard]] ClaimResult { Claimed, AlreadyRunning, Failed };

    // `owner`: the only user id that may use the channel.
    ControlServer(std::string path, uid_t owner);
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;
    // Stops serving, removes the socket and releases the lock.
    ~ControlServer();

    // Takes the channel's lock. Failed leaves errno in lastError().
    ClaimResult claim();
    // Binds the socket (removing a stale one left by a copy that died) and
    // starts the serving thread. Requires a successful claim(). false leaves
    // errno in lastError().
    [[nodiscard]] bool start(Handler handler);
    // Stops the serving thread; a request in progress is finished first.
    void stop();

    const std::string& path() const { return m_path; }
    int lastError() const { return m_lastError; }

    // How long one connection may take, from its accept, to deliver its
    // whole request; then it is closed without an answer.
    static constexpr std::chrono::milliseconds kPeerTimeout{2000};
    // Connections served at once; a newer one closes the oldest.
    static constexpr std::size_t kMaxConnections = 64;
    // How long a client waits for the server to take and answer a request.
    static constexpr std::chrono::milliseconds kCallTimeout{5000};

private:
    struct Connection;
    void serve();
    // Takes what the peer has sent; false once the connection is done with
    // (answered, closed or broken).
    bool receive(Connection& c);
    // Judges the peer and the frame and sends the answer.
    void answer(Connection& c, bool complete);

    std::string m_path;
    uid_t m_owner;
    UniqueFd m_lock;
    UniqueFd m_listen;
    UniqueFd m_wakeRead;
    UniqueFd m_wakeWrite;
    Handler m_handler;
    std::thread m_thread;
    bool m_bound = false;
    int m_lastError = 0;
};

enum class [[nodiscard]] CallResult {
    Answered,     // `answer` holds the server's answer (which may be Refused)
    NoService,    // nothing listens at the path, or its listener is another user's
    ChannelError, // the connection broke or the answer was not a valid frame
};

// Sends one request to the server at `path` and waits (bounded) for its
// answer.
CallResult callControlService(const std::string& path, const ControlRequest& request, ControlAnswer& answer);

}  // namespace platform::linux_backing
