#include "platform/linux/ControlChannel.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform::linux_backing {

namespace {

bool fillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

void setTimeouts(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads exactly `size` bytes; false on end of stream, timeout or error.
bool readExactly(int fd, std::uint8_t* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::recv(fd, buffer + done, size - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool writeExactly(int fd, const std::uint8_t* buffer, std::size_t size, int flags = 0) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::send(fd, buffer + done, size - done, MSG_NOSIGNAL | flags);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool peerUid(int fd, uid_t& uid) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    uid = credentials.uid;
    return true;
}

void sendAnswer(int fd, const ControlAnswer& answer) {
    std::array<std::uint8_t, kAnswerSize> frame{};
    const std::size_t size = encodeAnswer(answer, frame);
    (void)writeExactly(fd, frame.data(), size, MSG_DONTWAIT);
}

}  // namespace

ControlPath resolveControlPath(const char* configured, const char* runtime, const std::string& userRun,
                               const std::string& sharedTemp, uid_t uid, MakeDirectory make) {
    static constexpr const char* kSocketName = "/kl386.control";
    if (configured && *configured) return {configured, {}};
    if (runtime && *runtime) return {std::string(runtime) + kSocketName, {}};
    struct stat st {};
    if (::stat(userRun.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {userRun + kSocketName, {}};

    const std::string directory = sharedTemp + "/kl386-" + std::to_string(uid);
    ControlPath result{directory + kSocketName, {}};
    if (make == MakeDirectory::Yes && ::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        result.problem = "cannot make the control directory " + directory + ": " + std::strerror(errno);
        return result;
    }
    if (::lstat(directory.c_str(), &st) != 0) {
        // Not there yet: a client finds no service; the server makes it.
        if (errno != ENOENT) result.problem = "control directory " + directory + ": " + std::strerror(errno);
        return result;
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
        result.problem = "the control directory " + directory + " is not a directory of its own (a link or a file)";
    else if (st.st_uid != uid)
        result.problem = "the control directory " + directory + " belongs to another user (uid " +
                         std::to_string(st.st_uid) + ")";
    else if ((st.st_mode & 077) != 0)
        result.problem = "the control directory " + directory + " is open to other users (it must have mode 0700)";
    if (!result.problem.empty()) result.problem += "; remove it, or set KL386_CONTROL or XDG_RUNTIME_DIR";
    return result;
}

ControlPath resolveControlPath(MakeDirectory make) {
    const char* temp = std::getenv("TMPDIR");
    std::string sharedTemp = (temp && temp[0] == '/') ? std::string(temp) : std::string("/tmp");
    while (sharedTemp.size() > 1 && sharedTemp.back() == '/') sharedTemp.pop_back();
    return resolveControlPath(std::getenv("KL386_CONTROL"), std::getenv("XDG_RUNTIME_DIR"),
                              "/run/user/" + std::to_string(::getuid()), sharedTemp, ::getuid(), make);
}

std::string defaultControlPath() { return resolveControlPath(MakeDirectory::No).path; }

ControlServer::ControlServer(std::string path, uid_t owner) : m_path(std::move(path)), m_owner(owner) {}

ControlServer::~ControlServer() {
    stop();
    // The socket goes before the lock, so that a copy that claims the lock
    // right after us never sees our socket.
    if (m_bound) ::unlink(m_path.c_str());
}

ControlServer::ClaimResult ControlServer::claim() {
    const std::string lockPath = m_path + ".lock";
    UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!lock) {
        m_lastError = errno;
        return ClaimResult::Failed;
    }
    struct stat st {};
    if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        m_lastError = EPERM;
        return ClaimResult::Failed;
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        m_lastError = errno;
        return m_lastError == EWOULDBLOCK ? ClaimResult::AlreadyRunning : ClaimResult::Failed;
    }
    m_lock = std::move(lock);
    return ClaimResult::Claimed;
}

bool ControlServer::start(Handler handler) {
    if (!m_lock || m_thread.joinable()) {
        m_lastError = EINVAL;
        return false;
    }
    sockaddr_un address{};
    if (!fillAddress(m_path, address)) {
        m_lastError = ENAMETOOLONG;
        return false;
    }
    // Non-blocking: the serving loop accepts until none is left.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        m_lastError = errno;
        return false;
    }
    // Holding the lock, any socket at the path is a leftover of a copy that
    // died; a name that is not a socket is left alone and bind reports it.
    struct stat st {};
    if (::lstat(m_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(m_path.c_str());
    // The mode is set on the socket before bind, so the name never exists
    // with wider permissions, and again on the name for file systems that
    // ignore the first.
    ::fchmod(fd.get(), 0600);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        m_lastError = errno;
        return false;
    }
    m_bound = true;
    if (::chmod(m_path.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
        m_lastError = errno;
        return false;
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        m_lastError = errno;
        return false;
    }
    m_wakeRead.reset(wake[0]);
    m_wakeWrite.reset(wake[1]);
    m_listen = std::move(fd);
    m_handler = std::move(handler);
    m_thread = std::thread([this] { serve(); });
    return true;
}

void ControlServer::stop() {
    if (!m_thread.joinable()) return;
    const char byte = 1;
    while (::write(m_wakeWrite.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    m_thread.join();
    m_listen.reset();
}

// One connection in progress: the bytes of its request so far, wiped when
// it goes (a set-area request carries a key text).
struct ControlServer::Connection {
    UniqueFd fd;
    std::array<std::uint8_t, kMaxRequestSize> frame{};
    std::size_t have = 0;
    std::size_t want = kControlHeadSize;  // the head first, then the whole frame
    std::chrono::steady_clock::time_point deadline;
    ~Connection() { wipeMemory(frame.data(), frame.size()); }
};

// One thread serves every connection at once from one poll loop: a client
// that connects and says nothing, or sends a byte a second, holds nothing
// but its own slot until its deadline, and every other request is answered
// as soon as its last byte is in. At the cap the oldest connection makes
// room for the newest, so a flood of idle clients never keeps one that
// speaks from being heard.
void ControlServer::serve() {
    using Clock = std::chrono::steady_clock;
    std::vector<std::unique_ptr<Connection>> open;
    std::vector<pollfd> fds;
    for (;;) {
        const Clock::time_point now = Clock::now();
        // Connections past their deadline go: one whose head announced a
        // request hears that it came incomplete, one that never said as much
        // gets nothing.
        std::erase_if(open, [&](const std::unique_ptr<Connection>& c) {
            if (c->deadline > now) return false;
            if (c->want > kControlHeadSize) answer(*c, false);
            return true;
        });
        int timeout = -1;
        for (const auto& c : open) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(c->deadline - now).count();
            if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
        }
        fds.assign({{m_listen.get(), POLLIN, 0}, {m_wakeRead.get(), POLLIN, 0}});
        for (const auto& c : open) fds.push_back({c->fd.get(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        // Requests first, newcomers after: the slots of the connections served
        // now are free for them.
        std::vector<std::unique_ptr<Connection>> still;
        for (std::size_t i = 0; i < open.size(); ++i) {
            if (fds[i + 2].revents == 0 || receive(*open[i])) still.push_back(std::move(open[i]));
        }
        open = std::move(still);
        if (fds[0].revents & POLLIN) {
            for (;;) {
                UniqueFd connection(::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                if (!connection) break;  // none left, the peer gave up already, or out of descriptors
                if (open.size() >= kMaxConnections) open.erase(open.begin());
                auto c = std::make_unique<Connection>();
                c->fd = std::move(connection);
                c->deadline = Clock::now() + kPeerTimeout;
                open.push_back(std::move(c));
            }
        }
    }
}

bool ControlServer::receive(Connection& c) {
    for (;;) {
        const ssize_t n = ::recv(c.fd.get(), c.frame.data() + c.have, c.want - c.have, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;  // more to come
        if (n <= 0) {
            // Closed or broken. A peer that announced a request and ended it
            // early may still read: it hears that the request was incomplete.
            if (n == 0 && c.want > kControlHeadSize) answer(c, false);
            return false;
        }
        c.have += static_cast<std::size_t>(n);
        if (c.have < c.want) continue;
        if (c.want == kControlHeadSize) {
            const std::size_t size = requestSizeFromHead({c.frame.data(), kControlHeadSize});
            if (size > kControlHeadSize) {
                c.want = size;
                continue;
            }
            if (size == 0) {
                answer(c, false);
                return false;
            }
        }
        answer(c, true);
        return false;
    }
}

void ControlServer::answer(Connection& c, bool complete) {
    ControlRequest request;
    const bool wellFormed = complete && decodeRequest({c.frame.data(), c.have}, request) == DecodeResult::Ok;
    wipeMemory(c.frame.data(), c.frame.size());
    ControlAnswer reply;
    uid_t uid = 0;
    if (!peerUid(c.fd.get(), uid) || uid != m_owner) {
        reply.outcome = ChannelOutcome::Refused;
    } else if (!wellFormed) {
        reply.outcome = ChannelOutcome::Malformed;
    } else {
        try {
            reply = m_handler(request);
        } catch (...) {
            reply = ControlAnswer{};
            reply.outcome = ChannelOutcome::Malformed;
        }
    }
    // The answer is a few dozen bytes and goes into the socket's buffer at
    // once; a peer that reads nothing cannot hold the server.
    sendAnswer(c.fd.get(), reply);
}

CallResult callControlService(const std::string& path, const ControlRequest& request, ControlAnswer& answer) {
    sockaddr_un address{};
    if (!fillAddress(path, address)) return CallResult::NoService;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return CallResult::ChannelError;
    setTimeouts(fd.get(), ControlServer::kCallTimeout);
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return CallResult::NoService;
    uid_t serverUid = 0;
    if (!peerUid(fd.get(), serverUid)) return CallResult::ChannelError;
    if (serverUid != ::geteuid() && serverUid != 0) return CallResult::NoService;

    std::array<std::uint8_t, kMaxRequestSize> frame{};
    const std::size_t size = encodeRequest(request, frame);
    const bool sent = writeExactly(fd.get(), frame.data(), size);
    wipeMemory(frame.data(), frame.size());
    if (!sent) return CallResult::ChannelError;
    std::array<std::uint8_t, kAnswerSize> reply{};
    if (!readExactly(fd.get(), reply.data(), reply.size())) return CallResult::ChannelError;
    if (decodeAnswer(reply, answer) != DecodeResult::Ok) return CallResult::ChannelError;
    return CallResult::Answered;
}

}  // namespace platform::linux_backing
