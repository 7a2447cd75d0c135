/*
 * Runs a ControlServer on a Unix socket in a temporary directory and calls it from the same
 * process, through callControlService or with raw bytes on a socket. A server has to claim its
 * path before it is started with a handler, and it then serves beside the test's own thread. The
 * fixture's handler counts its calls, which lets a test tell an answer made by the handler from
 * one the server gave by itself. The last tests need no server: they check which socket path
 * resolveControlPath picks and which directories it reports as a problem.
 */
#include "platform/linux/ControlChannel.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::ChannelOutcome;
using platform::ControlAnswer;
using platform::ControlRequest;
using platform::linux_backing::CallResult;
using platform::linux_backing::callControlService;
using platform::linux_backing::ControlServer;

// The handler keeps a pointer to the fixture, so a server must not outlive it. Each test holds its
// server as a local variable, which ends before TearDown and before the fixture's members are
// destroyed.
class ControlChannel : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/kl386-channel-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_path = m_dir + "/control";
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    // A handler that answers like the status request and counts its calls.
    ControlServer::Handler countingHandler() {
        // Runs on the server's side while the test thread waits for the answer or goes on, which
        // is why the two members it writes are atomic.
        return [this](const ControlRequest& request) {
            ++m_calls;
            // Index 4095 is far into the block, so the value seen here shows that the block
            // arrived up to that byte. -1 records a request without a block.
            m_lastBlockByte = request.hasBlock ? request.block[4095] : -1;
            ControlAnswer answer;
            answer.outcome = ChannelOutcome::Consumed;
            // The request's registers come back except for ax and cx, whose fixed values show that
            // the answer was made here.
            answer.registers = request.registers;
            answer.registers.ax = 0x3355;
            answer.registers.cx = 0x1000;
            return answer;
        };
    }

    static ControlRequest status() {
        ControlRequest request;
        request.registers.ax = 0xB199;
        return request;
    }

    // Sends raw bytes and returns what comes back (at most one answer frame).
    std::string rawExchange(const std::string& bytes) {
        // A plain socket takes the place of callControlService, so that a test can send bytes that
        // are no proper request.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and the last byte is left out of the copy, so the path stays
        // terminated.
        std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        ::shutdown(fd, SHUT_WR);
        // Bounds each recv to 5 seconds, so a server that never answers fails the test and does
        // not hang it.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string reply(platform::kAnswerSize, '\0');
        std::size_t got = 0;
        // A stream may hand over the answer in pieces. The loop ends with a full frame, at the
        // peer's close (0), or on an error or timeout (-1), and the reply is then cut to what
        // arrived, so the caller has to check its size.
        while (got < reply.size()) {
            ssize_t n = ::recv(fd, reply.data() + got, reply.size() - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        reply.resize(got);
        return reply;
    }

    std::string m_dir;
    std::string m_path;
    std::atomic<int> m_calls{0};
    // -2 means that no handler has run yet, apart from the -1 of a request without a block.
    std::atomic<int> m_lastBlockByte{-2};
};

TEST_F(ControlChannel, AnswersTheOwnersRequestsThroughTheHandler) {
    ControlServer server(m_path, ::getuid());
    ASSERT_EQ(server.claim(), ControlServer::ClaimResult::Claimed);
    ASSERT_TRUE(server.start(countingHandler()));

    ControlAnswer answer;
    ASSERT_EQ(callControlService(m_path, status(), answer), CallResult::Answered);
    EXPECT_EQ(answer.outcome, ChannelOutcome::Consumed);
    EXPECT_EQ(answer.registers.ax, 0x3355);
    EXPECT_EQ(answer.registers.cx, 0x1000);
    EXPECT_EQ(m_lastBlockByte, -1);

    // The second request carries a block whose byte 4095 is marked, and the handler has to see
    // 0x5A there in place of the earlier -1.
    ControlRequest setArea;
    setArea.registers.ax = 0xB19B;
    setArea.hasBlock = true;
    setArea.block[4095] = 0x5A;
    ASSERT_EQ(callControlService(m_path, setArea, answer), CallResult::Answered);
    EXPECT_EQ(m_lastBlockByte, 0x5A);
    EXPECT_EQ(m_calls, 2);
}

TEST_F(ControlChannel, SocketIsPrivateToItsUser) {
    ::umask(0);
    // With a umask of 0 nothing is masked from the mode of a new socket, so the 0600 expected
    // below has to come from the server itself. The umask is put back only after start, so that it
    // covers both steps.
    ControlServer server(m_path, ::getuid());
    ASSERT_EQ(server.claim(), ControlServer::ClaimResult::Claimed);
    ASSERT_TRUE(server.start(countingHandler()));
    ::umask(022);
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link in the socket's place would not pass.
    ASSERT_EQ(::lstat(m_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ControlChannel, SecondServerForTheSameChannelIsRefusedUntilTheFirstEnds) {
    {
        // The inner block sets how long the two servers live: both are destroyed at its end,
        // before the name is looked at again.
        ControlServer first(m_path, ::getuid());
        ASSERT_EQ(first.claim(), ControlServer::ClaimResult::Claimed);
        ASSERT_TRUE(first.start(countingHandler()));
        ControlServer second(m_path, ::getuid());
        EXPECT_EQ(second.claim(), ControlServer::ClaimResult::AlreadyRunning);
        ControlAnswer answer;
        // The refused claim must leave the first server's socket in place and answering.
        EXPECT_EQ(callControlService(m_path, status(), answer), CallResult::Answered);
    }
    struct stat st {};
    EXPECT_NE(::lstat(m_path.c_str(), &st), 0) << "the socket outlived its server";
    ControlServer third(m_path, ::getuid());
    EXPECT_EQ(third.claim(), ControlServer::ClaimResult::Claimed);
}

TEST_F(ControlChannel, StaleSocketOfADeadCopyIsReplaced) {
    // Binding creates the name in the file system, and closing the descriptor does not remove it.
    // That is the state a server leaves behind when it dies without cleaning up.
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);  // the name stays behind, nobody listens

    ControlAnswer answer;
    // The name exists but a connection to it is refused, which has to count as no service. The
    // claim that follows has to succeed in spite of the name.
    EXPECT_EQ(callControlService(m_path, status(), answer), CallResult::NoService);
    ControlServer server(m_path, ::getuid());
    ASSERT_EQ(server.claim(), ControlServer::ClaimResult::Claimed);
    ASSERT_TRUE(server.start(countingHandler()));
    EXPECT_EQ(callControlService(m_path, status(), answer), CallResult::Answered);
}

TEST_F(ControlChannel, PeerOfAnotherUserIsRefusedAndNothingIsDone) {
    // Admitting the next user id makes the test's own process the stranger, so this case needs no
    // second user and no root.
    ControlServer server(m_path, ::getuid() + 1);
    ASSERT_EQ(server.claim(), ControlServer::ClaimResult::Claimed);
    ASSERT_TRUE(server.start(countingHandler()));
    ControlAnswer answer;
    // The call itself succeeds and the refusal is in the answer's outcome. The count of 0 shows
    // that the request was turned away before the handler.
    ASSERT_EQ(callControlService(m_path, status(), answer), CallResult::Answered);
    EXPECT_EQ(answer.outcome, ChannelOutcome::Refused);
    EXPECT_EQ(answer.registers.ax, 0);
    EXPECT_EQ(m_calls, 0);
}

TEST_F(ControlChannel, MalformedFramesGetAnErrorAndTheServiceStaysUp) {
    ControlServer server(m_path, ::getuid());
    ASSERT_EQ(server.claim(), ControlServer::ClaimResult::Claimed);
    ASSERT_TRUE(server.start(countingHandler()));

    // The lengths 8 and 13 are given because these strings contain zero bytes, at which a string
    // built from a plain literal would end.
    for (const std::string& junk : {std::string("GET / HTTP/1.0\r\n\r\n"), std::string("KLRQ\x01\x00\xff\xff", 8),
                                    std::string("KLRQ\x01\x00\x00\x00short", 13)}) {
        const std::string reply = rawExchange(junk);
        ASSERT_EQ(reply.size(), platform::kAnswerSize);
        ControlAnswer answer;
        // The reply to a bad request is itself a proper answer frame: it decodes without error and
        // carries the complaint in its outcome.
        ASSERT_EQ(platform::decodeAnswer({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()}, answer),
                  platform::DecodeResult::Ok);
        EXPECT_EQ(answer.outcome, ChannelOutcome::Malformed);
    }
    EXPECT_EQ(m_calls, 0);
    ControlAnswer answer;
    ASSERT_EQ(callControlService(m_path, status(), answer), CallResult::Answered);
    EXPECT_EQ(answer.outcome, ChannelOutcome::Consumed);
}

TEST_F(ControlChannel, SilentPeerDoesNotBlockTheServiceForGood) {
    ControlServer server(m_path, ::getuid());
    ASSERT_EQ(server.claim(), ControlServer::ClaimResult::Claimed);
    ASSERT_TRUE(server.start(countingHandler()));
    // This connection stays open during the owner's call below. Closing it earlier would free the
    // server from waiting and prove nothing.
    int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(silent, "KLRQ", 4, 0), 4);  // half a head, then nothing

    ControlAnswer answer;
    EXPECT_EQ(callControlService(m_path, status(), answer), CallResult::Answered);
    EXPECT_EQ(answer.outcome, ChannelOutcome::Consumed);
    ::close(silent);
}

TEST_F(ControlChannel, HandlerFailureIsAnsweredAsMalformedAndServingGoesOn) {
    ControlServer server(m_path, ::getuid());
    ASSERT_EQ(server.claim(), ControlServer::ClaimResult::Claimed);
    bool first = true;
    ASSERT_TRUE(server.start([&first](const ControlRequest&) -> ControlAnswer {
        if (first) {
            // Cleared before the throw, so the first call fails and the next one takes the normal
            // way.
            first = false;
            throw std::bad_alloc();
        }
        ControlAnswer answer;
        // An outcome other than Malformed, so the second answer can only be the handler's own and
        // not another report of a failure.
        answer.outcome = ChannelOutcome::PassedOn;
        return answer;
    }));
    ControlAnswer answer;
    ASSERT_EQ(callControlService(m_path, status(), answer), CallResult::Answered);
    EXPECT_EQ(answer.outcome, ChannelOutcome::Malformed);
    ASSERT_EQ(callControlService(m_path, status(), answer), CallResult::Answered);
    EXPECT_EQ(answer.outcome, ChannelOutcome::PassedOn);
}

TEST_F(ControlChannel, NothingListeningIsNoService) {
    ControlAnswer answer;
    // Three ways to find nobody: a name that does not exist, a directory in place of a socket, and
    // a name of 200 characters, more than the 108 bytes Linux has for a socket path.
    EXPECT_EQ(callControlService(m_path, status(), answer), CallResult::NoService);
    EXPECT_EQ(callControlService(m_dir, status(), answer), CallResult::NoService);
    EXPECT_EQ(callControlService(std::string(200, 'x'), status(), answer), CallResult::NoService);
}

TEST_F(ControlChannel, ListenerOfAnotherUserIsNotTrustedWithARequest) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    // mkdtemp makes the directory with mode 0700, in which the child could not create its socket
    // once it is another user.
    ASSERT_EQ(::chmod(m_dir.c_str(), 0777), 0);
    // The child writes one byte when it is listening, and the parent waits for it. Without that
    // wait the call could come too early and give NoService merely because there was no socket
    // yet.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setuid(65534) != 0) ::_exit(1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
            ::_exit(2);
        ::chmod(m_path.c_str(), 0666);
        (void)::write(ready[1], "r", 1);
        ::sleep(10);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ControlAnswer answer;
    // Something does listen here and the connection can be made, so NoService has to come from the
    // listener's owner being another user.
    EXPECT_EQ(callControlService(m_path, status(), answer), CallResult::NoService);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

// Clients that connect and say nothing, a crowd of them beyond the cap, and
// clients that send one byte a second: none of them delays the owner's own
// requests, which are answered within a second each (a correctness bound,
// far above the microseconds a request takes; the old server, one
// connection at a time with a receive timeout, took seconds).
TEST_F(ControlChannel, AnswersItsUserWithinASecondWhileOtherClientsMisbehave) {
    ControlServer server(m_path, ::getuid());
    ASSERT_EQ(server.claim(), ControlServer::ClaimResult::Claimed);
    ASSERT_TRUE(server.start(countingHandler()));

    // Returns -1 when the connection fails, which callers treat as a client that did not get in,
    // not as a test failure.
    auto connectRaw = [this] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    std::vector<int> idle;
    // 36 more than the server's cap, so the crowd is over it even if some connections fail. The
    // assertion after the loop checks that enough of them got through.
    for (std::size_t i = 0; i < ControlServer::kMaxConnections + 36; ++i) {
        const int fd = connectRaw();
        if (fd >= 0) idle.push_back(fd);
    }
    ASSERT_GT(idle.size(), ControlServer::kMaxConnections);

    std::atomic<bool> done{false};
    std::vector<std::thread> slow;
    for (int i = 0; i < 3; ++i) {
        // Each thread sends one byte, then sleeps ten times 100 ms, which makes a byte a second.
        // The sleep is cut up so that a thread sees `done` within about 100 ms and the joins at
        // the end are quick.
        slow.emplace_back([&] {
            std::array<std::uint8_t, platform::kMaxRequestSize> frame{};
            const std::size_t size = platform::encodeRequest(status(), frame);
            while (!done) {
                const int fd = connectRaw();
                for (std::size_t sent = 0; fd >= 0 && sent < size && !done; ++sent) {
                    if (::send(fd, frame.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
                    for (int t = 0; t < 10 && !done; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                if (fd >= 0) ::close(fd);
            }
        });
    }
    // Gives the slow clients time to connect and send their first bytes, so that the first round
    // already meets them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // Eight rounds with 250 ms between them spread the calls over at least two seconds, and 8 new
    // idle clients a round add up to as many as 64 while the slow ones keep sending.
    for (int round = 0; round < 8; ++round) {
        const auto before = std::chrono::steady_clock::now();
        ControlAnswer answer;
        const CallResult result = callControlService(m_path, status(), answer);
        const auto took = std::chrono::steady_clock::now() - before;
        EXPECT_EQ(result, CallResult::Answered) << "round " << round;
        EXPECT_LT(took, std::chrono::seconds(1)) << "round " << round << ": answered after "
                                                 << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                                 << " ms";
        // Fresh idle clients keep arriving.
        for (int i = 0; i < 8; ++i) {
            const int fd = connectRaw();
            if (fd >= 0) idle.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // Has to come before the joins, since the threads loop until they see it. The idle connections
    // are closed last, and only this thread ever touches their list.
    done = true;
    for (std::thread& t : slow) t.join();
    for (const int fd : idle) ::close(fd);
}

// A client that sends part of a request and then nothing is dropped at the
// deadline, without an answer; the server goes on.
TEST_F(ControlChannel, ClosesAConnectionThatDoesNotCompleteItsRequestInTime) {
    ControlServer server(m_path, ::getuid());
    ASSERT_EQ(server.claim(), ControlServer::ClaimResult::Claimed);
    ASSERT_TRUE(server.start(countingHandler()));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(fd, "KLRQ", 4, MSG_NOSIGNAL), 4);
    // The test's own limit on the wait. If it ran out, recv would return -1, which differs from
    // the 0 of a connection the server closed.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const auto before = std::chrono::steady_clock::now();
    char byte = 0;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "closed without an answer";
    // One second of slack on top of the server's own deadline allows for scheduling.
    EXPECT_LT(std::chrono::steady_clock::now() - before, ControlServer::kPeerTimeout + std::chrono::seconds(1));
    ::close(fd);
    ControlAnswer answer;
    EXPECT_EQ(callControlService(m_path, status(), answer), CallResult::Answered);
    // Only the complete request reached the handler. The partial one was never handed on.
    EXPECT_EQ(m_calls, 1);
}

// Without XDG_RUNTIME_DIR and /run/user/<uid>, the socket lies in a
// directory of the user's own inside the shared one, never under a bare name
// there, where any user could plant a link, a lock or a socket first.
enum class ControlDirPlant { Nothing, OthersDirectory, Link, File, OpenDirectory };

// One thing planted at the place of the user's directory, and the text the reported problem has to
// contain.
struct ControlDirCase {
    const char* name;
    ControlDirPlant plant;
    const char* problem;  // nullptr: the path may be used
};

void PrintTo(const ControlDirCase& c, std::ostream* out) { *out << c.name; }

class ControlPathFallback : public testing::TestWithParam<ControlDirCase> {};

TEST_P(ControlPathFallback, IsAPrivateDirectoryOfTheUsersOwn) {
    const ControlDirCase& c = GetParam();
    // Only root may give a directory to another owner, so the other cases still run without it.
    if (c.plant == ControlDirPlant::OthersDirectory && ::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a directory to another user";
    char pattern[] = "/tmp/kl386-shared-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string shared = pattern;
    ::chmod(shared.c_str(), 01777);
    const uid_t uid = ::geteuid();
    // The name the fallback is expected to build: for user id 1000, "kl386-1000" inside the shared
    // directory. The plants below go exactly there.
    const std::string directory = shared + "/kl386-" + std::to_string(uid);
    switch (c.plant) {
    case ControlDirPlant::Nothing:
        break;
    case ControlDirPlant::OthersDirectory:
        // The mode is the private 0700, so the wrong owner is the only thing left to object to.
        ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
        ASSERT_EQ(::chown(directory.c_str(), uid + 4242, 0), 0);
        break;
    case ControlDirPlant::Link:
        // The link leads to a real directory, so a check that followed it would find a directory
        // and miss the link.
        ASSERT_EQ(::symlink(shared.c_str(), directory.c_str()), 0);
        break;
    case ControlDirPlant::File:
        ASSERT_EQ(::close(::open(directory.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
        break;
    case ControlDirPlant::OpenDirectory:
        ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
        // A separate chmod, because mkdir's mode is cut by the umask: 0777 under 022 would come
        // out as 0755.
        ASSERT_EQ(::chmod(directory.c_str(), 0777), 0);
        break;
    }
    using platform::linux_backing::MakeDirectory;
    // Both settings are null and the run directory does not exist, which leaves only the fallback
    // in the shared directory.
    const auto resolved = platform::linux_backing::resolveControlPath(nullptr, nullptr, shared + "/no-run-user",
                                                                      shared, uid, MakeDirectory::Yes);
    // The path is the same in every case, even where a problem is reported, so a caller has to
    // look at the problem before using it.
    EXPECT_EQ(resolved.path, directory + "/kl386.control");
    if (c.problem == nullptr) {
        EXPECT_EQ(resolved.problem, "");
        struct stat st {};
        ASSERT_EQ(::lstat(directory.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask 07777 also takes in the set-id and sticky bits, so none of those may be set
        // either.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, uid);
    } else {
        // The message has to name both the directory and the reason, so that the user can tell
        // what to put right.
        EXPECT_NE(resolved.problem.find(directory), std::string::npos) << resolved.problem;
        EXPECT_NE(resolved.problem.find(c.problem), std::string::npos) << resolved.problem;
    }
    std::system(("rm -rf '" + shared + "'").c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Planted, ControlPathFallback,
    testing::Values(ControlDirCase{"NothingThereIsMadePrivate", ControlDirPlant::Nothing, nullptr},
                    ControlDirCase{"AnotherUsersDirectoryIsRefused", ControlDirPlant::OthersDirectory,
                                   "belongs to another user"},
                    ControlDirCase{"LinkIsRefused", ControlDirPlant::Link, "is not a directory of its own"},
                    ControlDirCase{"FileIsRefused", ControlDirPlant::File, "is not a directory of its own"},
                    ControlDirCase{"DirectoryOpenToOthersIsRefused", ControlDirPlant::OpenDirectory,
                                   "is open to other users"}),
    testsupport::caseName);

TEST(ControlPath, SettingsComeBeforeTheFallback) {
    using platform::linux_backing::MakeDirectory;
    using platform::linux_backing::resolveControlPath;
    // An explicit path wins over the runtime directory and is taken as it stands. Without one, the
    // socket's file name is appended to the runtime directory.
    EXPECT_EQ(resolveControlPath("/x/ctl", "/run/me", "/none", "/tmp", 7, MakeDirectory::No).path, "/x/ctl");
    EXPECT_EQ(resolveControlPath(nullptr, "/run/me", "/none", "/tmp", 7, MakeDirectory::No).path,
              "/run/me/kl386.control");
}

}  // namespace
