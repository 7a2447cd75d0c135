/*
 * Runs a ControlServer on a Unix socket in a fresh temporary directory and calls it from the
 * test's own process, either through callControlService or with raw bytes. A server is claimed
 * first, which settles who holds the path, and only then started with a handler. The fixture's
 * handler notes what it received in atomics, and the tests compare these with the answer, so a
 * request that was turned away can be told from one that was carried out. The later cases put
 * junk, silence, exceptions and foreign users on either end and check that the service or the
 * caller copes.
 */
#include "platform/linux/ControlChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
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

// Servers are locals of the test bodies, so they are destroyed before TearDown deletes the
// directory and before the fixture their handler points to goes away.
class ControlChannel : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/kl386-channel-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // Nothing is created here; the name stays free until a server or a test binds it.
        m_path = m_dir + "/control";
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    // A handler that answers like the status request and counts its calls.
    ControlServer::Handler countingHandler() {
        return [this](const ControlRequest& request) {
            ++m_calls;
            // 4095 is the last index of the block, so a block that arrived cut short would show. A
            // request without a block is noted as -1, which differs from the initial -2 of a
            // handler that never ran.
            m_lastBlockByte = request.hasBlock ? request.block[4095] : -1;
            ControlAnswer answer;
            answer.outcome = ChannelOutcome::Consumed;
            // The answer starts from the request's registers, so those not set below go back
            // unchanged.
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
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and at most size minus one bytes are copied, so the path stays
        // terminated.
        std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // With MSG_NOSIGNAL a server that has already hung up gives an error here instead of a
        // SIGPIPE that would kill the test process. The shutdown after it closes only the sending
        // side, so the server sees the end of the input and can still answer.
        EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        ::shutdown(fd, SHUT_WR);
        // Each recv waits five seconds at most, so a server that never answers yields a short
        // reply and not a hung test.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string reply(platform::kAnswerSize, '\0');
        std::size_t got = 0;
        // A stream socket may deliver the frame in pieces. The loop ends at a full frame, at the
        // peer's close or at an error, the timeout included.
        while (got < reply.size()) {
            ssize_t n = ::recv(fd, reply.data() + got, reply.size() - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        // Cutting the string to what arrived lets the caller's size check notice a partial or
        // missing answer.
        reply.resize(got);
        return reply;
    }

    std::string m_dir;
    std::string m_path;
    // Atomic because the handler runs while the test's thread is blocked in its call, so the two
    // are on different threads.
    std::atomic<int> m_calls{0};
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

    ControlRequest setArea;
    setArea.registers.ax = 0xB19B;
    setArea.hasBlock = true;
    // Only the last byte is set, so finding 0x5A in the handler proves that the block travelled to
    // its end.
    setArea.block[4095] = 0x5A;
    ASSERT_EQ(callControlService(m_path, setArea, answer), CallResult::Answered);
    EXPECT_EQ(m_lastBlockByte, 0x5A);
    EXPECT_EQ(m_calls, 2);
}

// The umask is cleared first, so the process's mask cannot supply the 0600; the server has to
// restrict the mode itself.
TEST_F(ControlChannel, SocketIsPrivateToItsUser) {
    ::umask(0);
    ControlServer server(m_path, ::getuid());
    ASSERT_EQ(server.claim(), ControlServer::ClaimResult::Claimed);
    ASSERT_TRUE(server.start(countingHandler()));
    ::umask(022);
    // lstat looks at the name itself, so a symbolic link to a socket would not pass.
    struct stat st {};
    ASSERT_EQ(::lstat(m_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ControlChannel, SecondServerForTheSameChannelIsRefusedUntilTheFirstEnds) {
    {
        ControlServer first(m_path, ::getuid());
        ASSERT_EQ(first.claim(), ControlServer::ClaimResult::Claimed);
        ASSERT_TRUE(first.start(countingHandler()));
        // The refused claim must also leave the first server's socket in place, which the call
        // below proves by still being answered.
        ControlServer second(m_path, ::getuid());
        EXPECT_EQ(second.claim(), ControlServer::ClaimResult::AlreadyRunning);
        ControlAnswer answer;
        EXPECT_EQ(callControlService(m_path, status(), answer), CallResult::Answered);
    }
    struct stat st {};
    EXPECT_NE(::lstat(m_path.c_str(), &st), 0) << "the socket outlived its server";
    // Once the block has ended both servers are gone, and the path can be claimed again at once.
    ControlServer third(m_path, ::getuid());
    EXPECT_EQ(third.claim(), ControlServer::ClaimResult::Claimed);
}

TEST_F(ControlChannel, StaleSocketOfADeadCopyIsReplaced) {
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);  // the name stays behind, nobody listens

    ControlAnswer answer;
    // The socket file exists but has no listener, which the caller must report like a missing
    // service. The claim that follows has to replace the file, since bind fails on a name that
    // exists.
    EXPECT_EQ(callControlService(m_path, status(), answer), CallResult::NoService);
    ControlServer server(m_path, ::getuid());
    ASSERT_EQ(server.claim(), ControlServer::ClaimResult::Claimed);
    ASSERT_TRUE(server.start(countingHandler()));
    EXPECT_EQ(callControlService(m_path, status(), answer), CallResult::Answered);
}

TEST_F(ControlChannel, PeerOfAnotherUserIsRefusedAndNothingIsDone) {
    // The server is told to serve the user id one above the test's own, which makes the test
    // itself the foreign peer.
    ControlServer server(m_path, ::getuid() + 1);
    ASSERT_EQ(server.claim(), ControlServer::ClaimResult::Claimed);
    ASSERT_TRUE(server.start(countingHandler()));
    ControlAnswer answer;
    // The refusal is a proper answer: the call counts as Answered, and only the outcome inside
    // says Refused. An ax of 0 shows that neither the request's 0xB199 nor the handler's 0x3355
    // came back.
    ASSERT_EQ(callControlService(m_path, status(), answer), CallResult::Answered);
    EXPECT_EQ(answer.outcome, ChannelOutcome::Refused);
    EXPECT_EQ(answer.registers.ax, 0);
    EXPECT_EQ(m_calls, 0);
}

TEST_F(ControlChannel, MalformedFramesGetAnErrorAndTheServiceStaysUp) {
    ControlServer server(m_path, ::getuid());
    ASSERT_EQ(server.claim(), ControlServer::ClaimResult::Claimed);
    ASSERT_TRUE(server.start(countingHandler()));

    // The lengths are given explicitly because the literals contain zero bytes. The first frame
    // has a wrong magic, the second announces a block of 0xFFFF bytes, and the third has a valid
    // head but only 5 of the 20 register bytes, 13 bytes instead of 28.
    for (const std::string& junk : {std::string("GET / HTTP/1.0\r\n\r\n"), std::string("KLRQ\x01\x00\xff\xff", 8),
                                    std::string("KLRQ\x01\x00\x00\x00short", 13)}) {
        const std::string reply = rawExchange(junk);
        ASSERT_EQ(reply.size(), platform::kAnswerSize);
        ControlAnswer answer;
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
    int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The connection stays open until the end of the test, so the service cannot be freed by a
    // hang-up. It passes whether the server gives up on the silent peer or serves others beside
    // it.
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
            first = false;
            // An exception that left a thread's function would end the whole process, so the
            // server has to catch it and turn it into an answer.
            throw std::bad_alloc();
        }
        ControlAnswer answer;
        answer.outcome = ChannelOutcome::PassedOn;
        return answer;
    }));
    ControlAnswer answer;
    ASSERT_EQ(callControlService(m_path, status(), answer), CallResult::Answered);
    EXPECT_EQ(answer.outcome, ChannelOutcome::Malformed);
    ASSERT_EQ(callControlService(m_path, status(), answer), CallResult::Answered);
    // PassedOn can only come from the handler's second run, so the failure neither stopped the
    // service nor stuck to it.
    EXPECT_EQ(answer.outcome, ChannelOutcome::PassedOn);
}

TEST_F(ControlChannel, NothingListeningIsNoService) {
    ControlAnswer answer;
    EXPECT_EQ(callControlService(m_path, status(), answer), CallResult::NoService);
    // The directory exists but is no socket. The 200 characters below exceed the 108 bytes Linux
    // has for a socket path, so that name must be refused and not cut to another one.
    EXPECT_EQ(callControlService(m_dir, status(), answer), CallResult::NoService);
    EXPECT_EQ(callControlService(std::string(200, 'x'), status(), answer), CallResult::NoService);
}

TEST_F(ControlChannel, ListenerOfAnotherUserIsNotTrustedWithARequest) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    // mkdtemp makes the directory accessible to its owner only, so the other user could not create
    // a socket in it without this.
    ASSERT_EQ(::chmod(m_dir.c_str(), 0777), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on each path, so it never returns into the test framework it
    // was copied from.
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
    // The byte arrives only after the child listens, so the NoService below cannot come from
    // calling too early. The kernel completes a connect to a listening socket before accept, so
    // the result has to come from what follows the connect.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ControlAnswer answer;
    EXPECT_EQ(callControlService(m_path, status(), answer), CallResult::NoService);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
