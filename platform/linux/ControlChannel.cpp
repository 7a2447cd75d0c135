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

bool writeExactly(int fd, const std::uint8_t* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::send(fd, buffer + done, size - done, MSG_NOSIGNAL);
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
    (void)writeExactly(fd, frame.data(), size);
}

}  // namespace

std::string defaultControlPath() {
    const char* configured = std::getenv("KL386_CONTROL");
    if (configured && *configured) return configured;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return std::string(runtime) + "/kl386.control";
    const std::string userRun = "/run/user/" + std::to_string(::getuid());
    struct stat st {};
    if (::stat(userRun.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return userRun + "/kl386.control";
    return "/tmp/kl386-" + std::to_string(::getuid()) + ".control";
}

ControlServer::ControlServer(std::string path, uid_t owner) : m_path(std::move(path)), m_owner(owner) {}

ControlServer::~ControlServer() {
    stop();
    // The socket goes before the lock, so that a copy that claims the lock
    // right after us never sees our socket.
    if (m_bound) ::unlink(m_path.c_str());
}

ControlServer::ClaimResult ControlServer::claim() {
    const std::string lockPath = m_path + ".lock";
    UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) {
        m_lastError = errno;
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
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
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
    if (::chmod(m_path.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0) {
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

void ControlServer::serve() {
    for (;;) {
        pollfd fds[2] = {{m_listen.get(), POLLIN, 0}, {m_wakeRead.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        UniqueFd connection(::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) continue;  // the peer gave up already, or out of descriptors for a moment
        serveConnection(connection.get());
    }
}

void ControlServer::serveConnection(int fd) {
    setTimeouts(fd, kPeerTimeout);
    ControlAnswer answer;
    // The whole frame is read before the peer is judged: closing a Unix
    // socket with unread data resets it, and the peer would lose its answer.
    std::array<std::uint8_t, kMaxRequestSize> frame{};
    if (!readExactly(fd, frame.data(), kControlHeadSize)) return;  // nothing to answer to
    const std::size_t size = requestSizeFromHead({frame.data(), kControlHeadSize});
    ControlRequest request;
    const bool wellFormed = size != 0 &&
                            readExactly(fd, frame.data() + kControlHeadSize, size - kControlHeadSize) &&
                            decodeRequest({frame.data(), size}, request) == DecodeResult::Ok;
    wipeMemory(frame.data(), frame.size());
    uid_t uid = 0;
    if (!peerUid(fd, uid) || uid != m_owner) {
        answer.outcome = ChannelOutcome::Refused;
    } else if (!wellFormed) {
        answer.outcome = ChannelOutcome::Malformed;
    } else {
        try {
            answer = m_handler(request);
        } catch (...) {
            answer = ControlAnswer{};
            answer.outcome = ChannelOutcome::Malformed;
        }
    }
    sendAnswer(fd, answer);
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
