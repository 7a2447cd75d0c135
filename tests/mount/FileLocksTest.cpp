// Locks taken through the mount keep programs apart as on a local disk: a
// record lock or flock held by one process stops another (SQLite, git and
// every mail or database program rely on it), a waiting lock is granted once
// the holder lets go, and several SQLite writers in separate processes all
// land their rows in a database in WAL mode, which stays whole.

#include "tests/mount/KlMount.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

enum class LockKind { Record, Whole };

struct LockCase {
    const char* name;
    const char* file;  // below the mount; SECRET/ is served encrypted
    LockKind kind;
};

const LockCase kLockCases[] = {
    {"RecordLockOnPlainFile", "plain.dat", LockKind::Record},
    {"RecordLockOnServedFile", "SECRET/served.dat", LockKind::Record},
    {"FlockOnPlainFile", "plain.dat", LockKind::Whole},
    {"FlockOnServedFile", "SECRET/served.dat", LockKind::Whole},
};

// Takes an exclusive lock on `fd`, waiting for it where `wait` is set;
// true when granted.
bool lockExclusive(int fd, LockKind kind, bool wait) {
    if (kind == LockKind::Whole) return ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 100;
    return ::fcntl(fd, wait ? F_SETLKW : F_SETLK, &lock) == 0;
}
bool tryExclusive(int fd, LockKind kind) { return lockExclusive(fd, kind, false); }

void unlock(int fd, LockKind kind) {
    if (kind == LockKind::Whole) {
        (void)::flock(fd, LOCK_UN);
        return;
    }
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    (void)::fcntl(fd, F_SETLK, &lock);
}

// Exit codes of the child that asks for the lock the parent holds.
constexpr int kChildRefused = 10;
constexpr int kChildGranted = 11;
constexpr int kChildCannotOpen = 12;

class FileLocks : public mounttest::StandardMountTest, public testing::WithParamInterface<LockCase> {
protected:
    void SetUp() override {
        StandardMountTest::SetUp();
        if (setUpStopped()) return;
        ASSERT_EQ(::mkdir(m_mount.mounted("SECRET").c_str(), 0755), 0);
        const int fd = ::open(m_mount.mounted(GetParam().file).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "0123456789", 10), 10);
        ::close(fd);
    }

    // A child process opens the file afresh and asks for the lock: waiting
    // for it or not. Its exit code.
    pid_t startChild(bool wait) {
        const std::string path = m_mount.mounted(GetParam().file);
        const LockKind kind = GetParam().kind;
        const pid_t child = ::fork();
        if (child == 0) {
            const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) ::_exit(kChildCannotOpen);
            const bool granted = lockExclusive(fd, kind, wait);
            ::_exit(granted ? kChildGranted : kChildRefused);
        }
        return child;
    }

    // A child asks (F_GETLK) who holds a byte of the locked range: exits 0
    // when the answer names this process's write lock.
    pid_t startQuery() {
        const std::string path = m_mount.mounted(GetParam().file);
        const pid_t holder = ::getpid();
        const pid_t child = ::fork();
        if (child == 0) {
            const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            struct flock query {};
            query.l_type = F_WRLCK;
            query.l_whence = SEEK_SET;
            query.l_start = 10;
            query.l_len = 1;
            if (fd < 0 || ::fcntl(fd, F_GETLK, &query) != 0) ::_exit(1);
            ::_exit(query.l_type == F_WRLCK && query.l_pid == holder ? 0 : 2);
        }
        return child;
    }

    static int exitCodeOf(pid_t child) {
        int status = 0;
        if (::waitpid(child, &status, 0) != child) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_P(FileLocks, LockHeldByOneProcessStopsAnother) {
    const int fd = ::open(m_mount.mounted(GetParam().file).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(tryExclusive(fd, GetParam().kind)) << std::strerror(errno);
    EXPECT_EQ(exitCodeOf(startChild(false)), kChildRefused) << "another process got the lock this one holds";
    if (GetParam().kind == LockKind::Record) {
        EXPECT_EQ(exitCodeOf(startQuery()), 0) << "F_GETLK in another process must name this one as the holder";
    }

    unlock(fd, GetParam().kind);
    EXPECT_EQ(exitCodeOf(startChild(false)), kChildGranted) << "the lock was let go";
    ::close(fd);
}

TEST_P(FileLocks, WaitingLockIsGrantedWhenTheHolderLetsGo) {
    const int fd = ::open(m_mount.mounted(GetParam().file).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(tryExclusive(fd, GetParam().kind)) << std::strerror(errno);
    const pid_t child = startChild(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    EXPECT_EQ(ended, 0) << "the waiting process got the lock while it was held";
    unlock(fd, GetParam().kind);
    if (ended == 0) {
        EXPECT_EQ(exitCodeOf(child), kChildGranted);
    }
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileLocks, testing::ValuesIn(kLockCases), testsupport::caseName);

// ------------------------------------------------------------ SQLite writers

class ConcurrentSqlite : public mounttest::StandardMountTest {};

TEST_F(ConcurrentSqlite, WritersInSeparateProcessesAllLandInWalMode) {
    if (mounttest::run("command -v sqlite3 >/dev/null") != 0) GTEST_SKIP() << "sqlite3 is not installed";
    ASSERT_EQ(::mkdir(m_mount.mounted("SECRET").c_str(), 0755), 0);
    const std::string db = "'" + m_mount.mounted("SECRET/shared.db") + "'";
    ASSERT_EQ(mounttest::run("sqlite3 " + db + " 'pragma journal_mode=wal; create table t(w, i);' >/dev/null"), 0);
    // Four writers at once, each a transaction per row, and readers beside
    // them; each waits for the others' locks (busy_timeout) as on a disk.
    const std::string writers =
        "for w in 1 2 3 4; do ( for i in $(seq 1 60); do echo \"insert into t values($w, $i);\"; done |"
        " sqlite3 -cmd '.timeout 20000' " + db + " >/dev/null || echo FAILED ) & done;"
        " for r in $(seq 1 20); do sqlite3 -cmd '.timeout 20000' " + db + " 'select count(*) from t;' >/dev/null"
        " || echo FAILED; done; wait";
    EXPECT_EQ(mounttest::output(writers), "");
    EXPECT_EQ(mounttest::output("sqlite3 " + db + " 'pragma integrity_check; select count(*) from t;'"), "ok\n240\n");
    // The journals the writers removed while others held them open are gone
    // from SOURCE once the last of them has closed them.
    const std::string hidden = "ls -A '" + m_mount.source("SECRET") + "' | grep '^.fuse_hidden'";
    std::string left = mounttest::output(hidden);
    for (int wait = 0; wait < 50 && !left.empty(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = mounttest::output(hidden);
    }
    EXPECT_EQ(left, "");
}

}  // namespace
