// Ordinary programs at work on a mount: random I/O from Python against a
// model, SQLite, fio with verification, dd, many threads at once, and the
// kl386 and klctl commands themselves.

#include "library/include/korveld.h"
#include "tests/mount/KlMount.h"
#include "tests/support/FileMaker.h"
#include "tests/support/SmallFileSystem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fcntl.h>
#include <random>
#include <signal.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using mounttest::KlMount;
using testsupport::Bytes;
using testsupport::patternBytes;
using testsupport::readFile;
using testsupport::writeFile;

// Tests here work on one file by two paths: mounted() goes through kl386 and source() reaches the
// same file as it is stored underneath. What is written by the first is checked by the second.
class MountTools : public mounttest::StandardMountTest {
protected:
    void SetUp() override {
        StandardMountTest::SetUp();
        // A skip or a fatal assertion in the base SetUp leaves only that function, so the state
        // has to be asked for again here before the mount is used.
        if (setUpStopped()) return;
        // Made through the mount. The tests that follow put their files here and expect them to be
        // stored encrypted.
        ASSERT_EQ(::mkdir(m_mount.mounted("SECRET").c_str(), 0755), 0);
    }

    // The shell's command -v exits with 0 only when it finds the program, so a test can skip
    // itself where the tool is not installed.
    bool have(const char* program) { return mounttest::run(std::string("command -v ") + program + " >/dev/null") == 0; }

};

// Random reads, writes and truncates at odd offsets, from Python, against a
// byte array; the size is compared after every step. Prints the start value of a
// failing run.
constexpr const char* kModelScript = R"PY(
import os, random, sys
path, randomStart, model_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rng = random.Random(randomStart)
model = bytearray()
fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
for step in range(400):
    choice = rng.random()
    if choice < 0.45:
        offset = rng.randrange(0, len(model) + 333)
        data = rng.randbytes(rng.randrange(1, 7000))
        os.pwrite(fd, data, offset)
        if offset > len(model):
            model.extend(bytes(offset - len(model)))
        model[offset:offset + len(data)] = data
    elif choice < 0.9:
        offset = rng.randrange(0, len(model) + 77)
        count = rng.randrange(1, 9000)
        got = os.pread(fd, count, offset)
        if got != bytes(model[offset:offset + count]):
            sys.exit(f"start value {randomStart} step {step}: read of {count} at {offset} differs")
    else:
        length = rng.randrange(0, len(model) + 500)
        os.ftruncate(fd, length)
        if length < len(model):
            del model[length:]
        else:
            model.extend(bytes(length - len(model)))
    size = os.fstat(fd).st_size
    if size != len(model):
        sys.exit(f"start value {randomStart} step {step}: size {size}, expected {len(model)}")
os.close(fd)
open(model_path, "wb").write(model)
)PY";

TEST_F(MountTools, RandomPythonIoRoundTripsAndDecryptsWithTheLibraryAfterUnmount) {
    // The ../ puts script, model and scratch files beside the source directory instead of inside
    // it, so they do not show up in the mount.
    const std::string script = m_mount.source("../model.py");
    writeFile(script, testsupport::bytesOf(kModelScript));
    // A new start value for each run covers other offsets every time. It is passed to the script
    // and printed on failure, so the same sequence can be run again by hand.
    const unsigned randomStart = std::random_device{}();
    const std::string model = m_mount.source("../model.bin");
    ASSERT_EQ(mounttest::run("python3 '" + script + "' '" + m_mount.mounted("SECRET/random.bin") + "' " +
                             std::to_string(randomStart) + " '" + model + "'"),
              0)
        << "start value " << randomStart;
    // The mount has to be gone before the next check: the library then reads only what reached the
    // source directory. The expected bytes are in model.bin, which the script writes after its
    // last step.
    ASSERT_TRUE(m_mount.stop());
    EXPECT_EQ(mounttest::decryptWithLibrary(m_mount.source("SECRET/random.bin"), mounttest::kKeyText,
                                            m_mount.source("../scratch")),
              readFile(model))
        << "start value " << randomStart;
}

TEST_F(MountTools, SqliteDatabasePassesIntegrityCheckAfterManyTransactions) {
    if (!have("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    const std::string db = m_mount.mounted("SECRET/store.db");
    std::string sql = "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT);\n";
    // Each round is a transaction of its own, with an insert of changing size and an update of
    // every seventh row. The blob has 50 + (i * 7) % 900 bytes: 946 for i = 128, then 53 for i =
    // 129, and hex() doubles that in characters. Rows therefore grow and move between pages.
    for (int i = 0; i < 300; ++i)
        sql += "BEGIN; INSERT INTO t(body) VALUES (hex(randomblob(" + std::to_string(50 + i * 7 % 900) +
               "))); UPDATE t SET body = body || 'x' WHERE id % 7 = " + std::to_string(i % 7) + "; COMMIT;\n";
    // The 300 rows have the ids 1 to 300. Deleting every third one removes 100 and leaves the 200
    // counted below. VACUUM then rebuilds the database, so the whole file is rewritten as well.
    sql += "DELETE FROM t WHERE id % 3 = 0; VACUUM;\n";
    const std::string sqlFile = m_mount.source("../work.sql");
    writeFile(sqlFile, testsupport::bytesOf(sql));
    ASSERT_EQ(mounttest::run("sqlite3 '" + db + "' < '" + sqlFile + "'"), 0);
    // A second sqlite3 process opens the database anew, so the check reads through the mount and
    // not from the cache of the process that wrote it.
    EXPECT_EQ(mounttest::output("sqlite3 '" + db + "' 'PRAGMA integrity_check; SELECT count(*) FROM t;'"), "ok\n200\n");
    EXPECT_EQ(CHECKMARK(m_mount.source("SECRET/store.db").c_str()), 20) << "the database is stored encrypted";
}

TEST_F(MountTools, FioRandomWritesVerifyWithCrc32c) {
    if (!have("fio")) GTEST_SKIP() << "fio is not installed";
    // 16 MiB in blocks of 4 KiB gives 4096 writes in random order, each with a checksum that fio
    // reads back after the write phase. With fallocate=none fio does not reserve the file's space
    // first, so the file grows through the writes themselves. Only the exit status is used, as the
    // report is thrown away.
    const std::string command = "fio --name=verify --filename='" + m_mount.mounted("SECRET/fio.dat") +
                                "' --size=16m --bs=4k --rw=randwrite --ioengine=psync --verify=crc32c"
                                " --do_verify=1 --fallocate=none --output=/dev/null";
    EXPECT_EQ(mounttest::run(command), 0) << command;
    EXPECT_EQ(CHECKMARK(m_mount.source("SECRET/fio.dat").c_str()), 20);
}

TEST_F(MountTools, DdWritesOf512BytesAtATime) {
    // 300 full blocks and a tail of 77 bytes, 153677 bytes in all, so the last write is a short
    // one.
    const Bytes plain = patternBytes(512 * 300 + 77, 21);
    const std::string input = m_mount.source("../dd.in");
    writeFile(input, plain);
    ASSERT_EQ(mounttest::run("dd if='" + input + "' of='" + m_mount.mounted("SECRET/dd.bin") + "' bs=512 status=none"), 0);
    // Read back through the mount first, then decrypted from the stored file by the library, so
    // that two matching errors in the mount's own reading and writing cannot hide each other.
    EXPECT_EQ(readFile(m_mount.mounted("SECRET/dd.bin")), plain);
    EXPECT_EQ(mounttest::decryptWithLibrary(m_mount.source("SECRET/dd.bin"), mounttest::kKeyText,
                                            m_mount.source("../scratch")),
              plain);
}

TEST_F(MountTools, EditsInPlaceAndByReplacementKeepTheFileEncrypted) {
    const std::string file = m_mount.mounted("SECRET/letter.txt");
    writeFile(file, testsupport::bytesOf("Dear Sir,\nthe meeting is on Monday.\n"));
    // sed -i writes a new file beside the old one and renames it over.
    ASSERT_EQ(mounttest::run("sed -i 's/Monday/Friday/' '" + file + "'"), 0);
    // An editor that truncates and rewrites in place.
    ASSERT_EQ(mounttest::run("python3 -c 'import sys; f=open(sys.argv[1],\"r+\"); t=f.read(); f.seek(0); f.truncate(); "
                             "f.write(t.replace(\"Dear\",\"Hello\")); f.close()' '" + file + "'"),
              0);
    // Both edits have to show: Friday comes from sed's replacement file, Hello from the rewrite in
    // place. The second edit also reads the result of the first.
    const Bytes expected = testsupport::bytesOf("Hello Sir,\nthe meeting is on Friday.\n");
    EXPECT_EQ(readFile(file), expected);
    // After the rename the name belongs to the file sed created, and after the truncation the
    // contents started again from nothing. The stored file must still count as encrypted after
    // both.
    EXPECT_EQ(CHECKMARK(m_mount.source("SECRET/letter.txt").c_str()), 20);
    EXPECT_EQ(mounttest::decryptWithLibrary(m_mount.source("SECRET/letter.txt"), mounttest::kKeyText,
                                            m_mount.source("../scratch")),
              expected);
}

TEST_F(MountTools, ManyThreadsCreateWriteAndDeleteAtOnce) {
    // Taken before any thread starts, so that the count at the end can be compared with an idle
    // mount.
    const int baseline = m_mount.descriptorCount();
    // Twelve threads may add to this at once, hence the atomic. It is judged once, after all of
    // them have been joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs. The
        // rest is shared by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const std::string name = m_mount.mounted("SECRET/t" + std::to_string(t) + "-" + std::to_string(i));
                // Size and pattern both depend on t and i, so data that ended up in another
                // thread's file would be noticed. Sizes run from 1000 bytes to 14236 for t = 11, i
                // = 19. As i stays below 20, t * 100 + i is different for each file.
                const Bytes data = patternBytes(1000 + static_cast<std::size_t>(t * 977 + i * 131), t * 100u + i);
                writeFile(name, data);
                if (readFile(name) != data) ++failures;
                // Files with an odd i are deleted while other threads are still creating theirs in
                // the same directory. Those with an even i stay for the check after the join.
                if (i % 2 && ::unlink(name.c_str()) != 0) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    for (int t = 0; t < 12; ++t)
        for (int i = 0; i < 20; i += 2) {
            const std::string stored = m_mount.source("SECRET/t" + std::to_string(t) + "-" + std::to_string(i));
            // The expected bytes are made again from t and i with the same formula as in the
            // threads; the two must be changed together. The scratch name ends in .plain and lies
            // in the source directory, which is why the count below leaves such names out.
            EXPECT_EQ(mounttest::decryptWithLibrary(stored, mounttest::kKeyText, stored + ".plain"),
                      patternBytes(1000 + static_cast<std::size_t>(t * 977 + i * 131), t * 100u + i));
        }
    // Twelve threads keep ten files each, the even i from 0 to 18, which makes 120.
    EXPECT_EQ(mounttest::output("ls '" + m_mount.source("SECRET") + "' | grep -c -v plain"), "120\n")
        << "every odd file was removed, every even one kept";
    // Releases arrive after close(2) returns; every descriptor below must go.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls every 20 ms for at most 5 seconds and stops as soon as the count is back at the
    // baseline. The comparison afterwards is what decides.
    while (m_mount.descriptorCount() > baseline && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(m_mount.descriptorCount(), baseline);
}

TEST_F(MountTools, SecondCopyForTheSameChannelNamesTheMountHoldingIt) {
    const std::string other = m_mount.source("../other-mnt");
    // The second copy gets an empty mount point of its own, so a directory already in use cannot
    // be what stops it.
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    // The refusal has to be the same with -f and without it, where the command would otherwise go
    // on in the background.
    for (const char* mode : {"-f", ""}) {
        // The echo puts the exit status at the end of the captured text, so message and status are
        // checked from one run.
        const std::string err = mounttest::output(std::string(KL386_BINARY) + " " + mode + " '" + m_mount.source() +
                                                  "' '" + other + "' 2>&1; echo \"exit $?\"");
        EXPECT_NE(err.find("is held by the kl386 mount at " + m_mount.mounted() + ";"), std::string::npos) << err;
        EXPECT_NE(err.find("--control PATH"), std::string::npos) << err;
        EXPECT_TRUE(err.ends_with("exit 1\n")) << err;
    }
    // IS_TSR_ON gives the size of the area, 4096 bytes, while a service answers, and 0 once it has
    // gone.
    EXPECT_EQ(IS_TSR_ON(), 4096) << "the first copy works on";
}

// The steps build on each other: the service is switched off, a refused file must leave it off,
// and only the accepted file switches it on again. Without the first step a refused load could not
// be told from a successful one by the service's state.
TEST_F(MountTools, KlctlSwitchesAndLoadsAPrivateSettingsFile) {
    const std::string klctl = KLCTL_BINARY;
    EXPECT_TRUE(mounttest::output(klctl + " status").starts_with("kl386: service present, on, area of 4096 bytes\n"));
    EXPECT_EQ(mounttest::output(klctl + " off; echo $?"), "kl386: service off\n0\n");
    // IS_TSR_ACTIVE tells whether the service is switched on: 0 for off, 0xFF for on. The service
    // is still present while it is off.
    EXPECT_EQ(IS_TSR_ACTIVE(), 0);

    const std::string settings = m_mount.source("../kl.conf");
    writeFile(settings, testsupport::bytesOf("key = \"" + std::string(mounttest::kOtherKeyText) +
                                             "\"\nkey-name = OTHER\nencrypt = C:/OTHERS\n"));
    // Mode 0644 lets other users read the key in the file. klctl has to refuse it and name the
    // chmod that helps.
    testsupport::setMode(settings, 0644);
    const std::string refused = mounttest::output(klctl + " load '" + settings + "' 2>&1; echo $?");
    EXPECT_NE(refused.find("chmod 600"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("ANOTHER KEY"), std::string::npos) << "the key text was shown";
    EXPECT_EQ(IS_TSR_ACTIVE(), 0);

    // The same file with the same contents is accepted now, so the mode alone was the reason for
    // the refusal.
    testsupport::setMode(settings, 0600);
    EXPECT_EQ(mounttest::output(klctl + " load '" + settings + "' 2>&1; echo $?"), "settings loaded; the service is on\n0\n");
    ASSERT_EQ(::mkdir(m_mount.mounted("OTHERS").c_str(), 0755), 0);
    writeFile(m_mount.mounted("OTHERS/x.txt"), patternBytes(100, 1));
    // Decrypting with the other key shows that the loaded settings are in use for the new
    // directory, beyond what klctl reports.
    EXPECT_EQ(mounttest::decryptWithLibrary(m_mount.source("OTHERS/x.txt"), mounttest::kOtherKeyText,
                                            m_mount.source("../scratch")),
              patternBytes(100, 1));
}

// Settings that the key book's rules refuse are not handed over: klctl
// names the file and the line, shows no key and leaves the area loaded
// before in place.
TEST_F(MountTools, KlctlRefusesAKeyTheKeyBookCouldNotHold) {
    const std::string settings = m_mount.source("../short.conf");
    // The key has two characters and stands on the second line, which is where the :2: in the
    // expected message comes from.
    writeFile(settings, testsupport::bytesOf("key-name = OTHER\nkey = hi\nencrypt = C:/OTHERS\n"));
    testsupport::setMode(settings, 0600);
    // The whole output is compared, so a message that also showed the key would fail here. The
    // final 3 is klctl's exit status.
    EXPECT_EQ(mounttest::output(std::string(KLCTL_BINARY) + " load '" + settings + "' 2>&1; echo $?"),
              "klctl: " + settings + ":2: the key must have 4 to 16 characters, as a key book value has\n3\n");
    EXPECT_EQ(IS_TSR_ACTIVE(), 0xFF) << "the service stays on with the settings it had";
    // A new file in SECRET must still be encrypted with the first key, which shows that the old
    // rule and the old key both survived the refused load.
    writeFile(m_mount.mounted("SECRET/still.txt"), patternBytes(100, 3));
    EXPECT_EQ(mounttest::decryptWithLibrary(m_mount.source("SECRET/still.txt"), mounttest::kKeyText,
                                            m_mount.source("../scratch")),
              patternBytes(100, 3));
}

// Keeps one document in both forms, plain and as stored, so a test can tell by comparison which of
// the two a given program was shown.
class DesignatedApplication : public MountTools {
protected:
    void SetUp() override {
        MountTools::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_plain = patternBytes(3000, 41);
        // Written and encrypted directly in the source directory, so the mount had no part in
        // making the file and the tests look at its reading alone.
        writeFile(m_mount.source("SECRET/doc.txt"), m_plain);
        mounttest::encryptWithLibrary(m_mount.source("SECRET/doc.txt"), mounttest::kKeyText, mounttest::kKeyName);
        m_stored = readFile(m_mount.source("SECRET/doc.txt"));
    }

    // Loads settings that name `application` through klctl.
    void loadWithApplication(const std::string& application, const std::string& extra = "") {
        const std::string settings = m_mount.source("../app.conf");
        // extra is placed before the encrypt line and has to bring its own line end, as in
        // "application-check = 1 2\n".
        writeFile(settings, testsupport::bytesOf("key = open sesame\nkey-name = PROJ\napplication = " + application +
                                                 "\n" + extra + "encrypt = C:\\SECRET\n"));
        // klctl refuses a settings file that others can read, so the mode has to be set before the
        // load.
        testsupport::setMode(settings, 0600);
        m_loadOutput = mounttest::output(std::string(KLCTL_BINARY) + " load '" + settings + "' 2>&1");
    }

    // program is shell text and may carry options, as in "head -c 1000000". The output goes
    // through a file outside the mount. The exit status is not looked at: a test judges by the
    // bytes the program received.
    std::string readWith(const std::string& program) {
        const std::string out = m_mount.source("../read.out");
        mounttest::run(program + " '" + m_mount.mounted("SECRET/doc.txt") + "' > '" + out + "'");
        const Bytes bytes = readFile(out);
        return std::string(bytes.begin(), bytes.end());
    }

    // Turns file contents into the type readWith returns. The tests compare inside EXPECT_TRUE,
    // which keeps thousands of binary bytes out of a failure message.
    std::string asText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

    Bytes m_plain;
    Bytes m_stored;
    std::string m_loadOutput;
};

TEST_F(DesignatedApplication, AloneIsServedOnceItsOwnExecutablePassesTheCheck) {
    loadWithApplication("/usr/bin/cat");
    ASSERT_EQ(m_loadOutput, "settings loaded; the service is on\n");
    EXPECT_TRUE(readWith("cat") == asText(m_plain));
    // The limit is far above the file's size, so head passes on the whole stored file, header
    // included.
    EXPECT_TRUE(readWith("head -c 1000000") == asText(m_stored)) << "another program sees the file as stored";
    // The read by head was served with stored bytes but must not have switched the service off,
    // unlike a failed check of the application itself.
    EXPECT_EQ(IS_TSR_ACTIVE(), 0xFF);
}

TEST_F(DesignatedApplication, FailedCheckSwitchesTheServiceOffWithItsMessage) {
    loadWithApplication("/usr/bin/cat", "application-check = 1 2\n");
    // The load still succeeds with these check values. Their effect is looked for after cat has
    // read the file: it gets the stored bytes and the service is off.
    ASSERT_EQ(m_loadOutput, "settings loaded; the service is on\n");
    EXPECT_TRUE(readWith("cat") == asText(m_stored));
    EXPECT_EQ(IS_TSR_ACTIVE(), 0);
    EXPECT_NE(m_mount.log().find("Invalid application CRC.KL are stoped"), std::string::npos) << m_mount.log();
}

#if defined(TESSARO_BINARY)
TEST_F(MountTools, TessaroDecryptsAFileMadeThroughTheMount) {
    // A key book with the driver's key, as a user would set it up.
    const std::string keyFile = m_mount.source("../KEYS.DAT");
    const std::string environment = "TESSARO_KEY_FILE='" + keyFile + "' TESSARO_PASSWORD=BOOKPASS ";
    ASSERT_EQ(mounttest::run(environment + TESSARO_KEYS_BINARY + " init >/dev/null 2>&1"), 0);
    // The key text is given on standard input. It has to be the key the mount encrypts with,
    // entered under the name PROJ that /K= uses below.
    ASSERT_EQ(mounttest::run("echo 'open sesame' | " + environment + TESSARO_KEYS_BINARY + " add PROJ >/dev/null 2>&1"),
              0);

    const Bytes plain = patternBytes(25000, 31);
    writeFile(m_mount.mounted("SECRET/for-tessaro.txt"), plain);
    // The mount is stopped first because the program then decrypts the stored file in place.
    ASSERT_TRUE(m_mount.stop());
    const std::string stored = m_mount.source("SECRET/for-tessaro.txt");
    ASSERT_EQ(CHECKMARK(stored.c_str()), 20);
    ASSERT_EQ(mounttest::run("cd '" + m_mount.source("..") + "' && " + environment + TESSARO_BINARY + " /D /K=PROJ '" +
                             stored + "' >/dev/null 2>&1"),
              0);
    EXPECT_EQ(readFile(stored), plain);
}
#endif

TEST_F(MountTools, TerminationSignalUnmountsAndClosesTheChannel) {
    ASSERT_EQ(::kill(m_mount.pid(), SIGTERM), 0);
    // stop() is called although the signal has already been sent: its result tells whether kl386
    // ended cleanly. The checks after it need the process to be gone.
    EXPECT_TRUE(m_mount.stop()) << "kl386 did not end cleanly";
    EXPECT_EQ(IS_TSR_ON(), 0);
    EXPECT_NE(::access(m_mount.controlPath().c_str(), F_OK), 0) << "the control socket was left behind";
    // The spaces around the path make grep match the complete mount point field and not a longer
    // path that begins the same way.
    EXPECT_EQ(mounttest::output("grep -c ' " + m_mount.mounted() + " ' /proc/self/mounts"), "0\n");
}

TEST(MountFullDisk, WriteFailsWithEnospcAndTheFileKeepsItsHeader) {
    const std::string reason = mounttest::mountUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << "mount tests need FUSE: " << reason;
    // Declared before the mount, so it is destroyed after it: the file system below must outlast
    // the mount that uses it as its source.
    testsupport::SmallFileSystem disk(256 * 1024);
    if (!disk.available()) GTEST_SKIP() << "no small file system: " << disk.whyNot();
    ASSERT_EQ(::mkdir(disk.file("SECRET").c_str(), 0755), 0);
    KlMount mount(disk.file(""));
    ASSERT_TRUE(mount.start()) << mount.log();
    ASSERT_TRUE(mount.loadStandard());

    // 1 MiB against a file system of 256 KiB, so the disk has to fill up long before the data
    // ends.
    const Bytes data = patternBytes(1 << 20, 22);
    const int fd = ::open(mount.mounted("SECRET/too-big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    std::size_t written = 0;
    int error = 0;
    // write may take less than it was offered, so the loop goes on from the bytes accepted so far
    // until a call fails.
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, std::min<std::size_t>(65536, data.size() - written));
        if (n < 0) {
            // Saved at once, because the close below may change errno.
            error = errno;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    EXPECT_EQ(error, ENOSPC);
    EXPECT_LT(written, data.size());

    EXPECT_EQ(CHECKMARK(disk.file("SECRET/too-big.bin").c_str()), 20) << "the header survived the full disk";
    const Bytes back = readFile(mount.mounted("SECRET/too-big.bin"));
    // This limit has to hold before std::equal runs, since that walks data for as many bytes as
    // were read back. The length itself is not fixed, as it depends on how much found room.
    ASSERT_LE(back.size(), data.size());
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin())) << "what is stored reads back as written";
    EXPECT_EQ(IS_TSR_ON(), 4096) << "kl386 is still serving";
    ASSERT_EQ(::unlink(mount.mounted("SECRET/too-big.bin").c_str()), 0);
    EXPECT_TRUE(mount.stop());
}

TEST(MountDrive, DriveLetterShowsInTheMountTableAndLeadsTheCanonicalPaths) {
    const std::string reason = mounttest::mountUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << "mount tests need FUSE: " << reason;
    KlMount mount;
    // The letter is given in lower case and must appear as D: in the mount table.
    ASSERT_TRUE(mount.start({"--drive=d"})) << mount.log();
    EXPECT_EQ(mounttest::output("grep -c '^D:" + mount.source() + " " + mount.mounted() + " fuse.kl386 ' /proc/self/mounts"),
              "1\n");
    // Two rules that differ in the drive. Only the first names a place on this mount, so PLAIN
    // must stay unencrypted although a directory of that name exists.
    ASSERT_TRUE(mount.load(std::string("key = \"") + mounttest::kKeyText +
                           "\"\nkey-name = PROJ\nencrypt = D:\\SECRET\nencrypt = C:\\PLAIN\n"));
    for (const char* dir : {"SECRET", "PLAIN"}) ASSERT_EQ(::mkdir(mount.mounted(dir).c_str(), 0755), 0);
    writeFile(mount.mounted("SECRET/a.txt"), patternBytes(100, 1));
    writeFile(mount.mounted("PLAIN/a.txt"), patternBytes(100, 1));
    // CHECKMARK gives 20 for the encrypted file and 21 for the plain one.
    EXPECT_EQ(CHECKMARK(mount.source("SECRET/a.txt").c_str()), 20);
    EXPECT_EQ(CHECKMARK(mount.source("PLAIN/a.txt").c_str()), 21) << "a rule for C: does not name a place on D:";
}

#if defined(TOLLGARD_BINARY)
// The parameter says whether the user logs on as privileged.
class MonitorStartUp : public testing::TestWithParam<bool> {};

// The monitor's communication area, in its own form: a monitor key ("@TGD",
// the level in byte 39, the key word in bytes 8 and 9) and one rule meant
// for the driver (attribute bit 0x20).
Bytes monitorArea(std::uint16_t keyWord, std::uint8_t level) {
    Bytes area(4096, 0);
    std::memcpy(area.data(), "RwTk3.00", 8);
    // Low byte first: the key word 0x1234 is stored as 0x34 in byte 8 and 0x12 in byte 9.
    area[8] = static_cast<std::uint8_t>(keyWord & 0xFF);
    area[9] = static_cast<std::uint8_t>(keyWord >> 8);
    std::memcpy(area.data() + 24, "@TGD", 4);
    area[39] = level;
    // The length is given because the text contains a zero byte: 2 leading bytes, 9 for C:\SECRET,
    // the zero and 0xFF make 13. The literal is split after \x20 because the C that follows is a
    // hex digit and would be read as part of the escape.
    const std::string rule("\x01\x20" "C:\\SECRET\0\xFF", 13);
    std::memcpy(area.data() + 45, rule.data(), rule.size());
    return area;
}

TEST_P(MonitorStartUp, AreaOfALoggedOnUserIsLoadedUnlessPrivileged) {
    const bool privileged = GetParam();
    const std::string reason = mounttest::mountUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << "mount tests need FUSE: " << reason;
    constexpr std::uint16_t kKeyWord = 0x1234;
    constexpr std::uint8_t kLevel = 3;
    KlMount mount;
    const std::string areaFile = mount.source("../tollgard.area");
    const std::string commArea = mount.source("../comm.area");
    writeFile(commArea, monitorArea(kKeyWord, kLevel));
    // The logon writes the area file that kl386 is pointed to below, so it has to come before the
    // mount starts. The key word is passed in decimal, 4660 for 0x1234.
    ASSERT_EQ(mounttest::run("TOLLGARD_KEY_WORD=" + std::to_string(kKeyWord) + " " + TOLLGARD_BINARY +
                             " logon --group 3 " + (privileged ? "--privileged " : "") + "--area-file '" + areaFile +
                             "' --comm-area '" + commArea + "' >/dev/null"),
              0);
    ::setenv("TOLLGARD_AREA", areaFile.c_str(), 1);
    // TOLLGARD_AREA is set just before this, so that the started kl386 finds the area. No settings
    // are loaded by the test; whatever is active afterwards came from the monitor.
    ASSERT_TRUE(mount.start()) << mount.log();
    if (privileged) {
        EXPECT_EQ(IS_TSR_ACTIVE(), 0) << "a privileged user keeps the service off";
        return;
    }
    ASSERT_EQ(IS_TSR_ACTIVE(), 0xFF) << "the monitor's area switched the service on at start-up";

    ASSERT_EQ(::mkdir(mount.mounted("SECRET").c_str(), 0755), 0);
    const Bytes plain = patternBytes(5000, 23);
    writeFile(mount.mounted("SECRET/m.txt"), plain);
    const std::string stored = mount.source("SECRET/m.txt");
    char name[17] = {};
    ASSERT_EQ(GETFILEKEY(stored.c_str(), name), 0);
    // Only the first four characters are compared, the part of the key name that marks a monitor
    // key.
    EXPECT_EQ(std::string(name, 4), "@TGD");
    std::uint8_t level = 0;
    ASSERT_EQ(GET_FILE_SUBKEY(stored.c_str(), &level), 0);
    EXPECT_EQ(level, kLevel);
    std::int16_t keyValue = 0;
    ASSERT_EQ(GET_FILE_KEY_VALUE(stored.c_str(), &keyValue), 0);
    EXPECT_EQ(static_cast<std::uint16_t>(keyValue), kKeyWord) << "the header keeps the monitor's own key word";
    // The body is the word cipher of the monitor's key word at its level.
    const std::string expected = mount.source("../expected.bin");
    writeFile(expected, plain);
    // Encrypts the plain copy in place with the same key word and level, which gives the expected
    // body without going through the mount.
    ASSERT_EQ(ENCRYPTION_BY_WORD(expected.c_str(), static_cast<std::int16_t>(kKeyWord), &level), 0);
    const Bytes storedBytes = readFile(stored);
    // The first 40 bytes of the stored file are its header and have no counterpart in the expected
    // file, so the comparison starts after them.
    EXPECT_TRUE(Bytes(storedBytes.begin() + 40, storedBytes.end()) == readFile(expected));
    EXPECT_EQ(readFile(mount.mounted("SECRET/m.txt")), plain);
}

// Gives the two cases readable names. GoogleTest needs them to be unique and free of spaces and
// punctuation.
std::string monitorStartUpName(const testing::TestParamInfo<MonitorStartUp::ParamType>& info) {
    return info.param ? "Privileged" : "Ordinary";
}

INSTANTIATE_TEST_SUITE_P(Users, MonitorStartUp, testing::Values(false, true), monitorStartUpName);
#endif

TEST(MountQuietPrograms, RefusalOfAQuietProgramShowsNoMessage) {
    const std::string reason = mounttest::mountUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << "mount tests need FUSE: " << reason;
    KlMount mount;
    ASSERT_TRUE(mount.start({"--quiet=cat"})) << mount.log();
    ASSERT_TRUE(mount.loadStandard());
    // Written past the mount and encrypted with a key the mount does not have, so every program
    // that opens it through the mount is refused.
    writeFile(mount.source("theirs.txt"), patternBytes(500, 3));
    mounttest::encryptWithLibrary(mount.source("theirs.txt"), mounttest::kOtherKeyText, "OTHER");

    EXPECT_NE(mounttest::run("cat '" + mount.mounted("theirs.txt") + "' >/dev/null 2>&1"), 0);
    // The order matters: the log must be searched after cat and before head, because head's
    // refusal puts the very same message there.
    EXPECT_EQ(mount.log().find("different KEY"), std::string::npos) << "a quiet program's refusal was reported";
    EXPECT_NE(mounttest::run("head -c 10 '" + mount.mounted("theirs.txt") + "' >/dev/null 2>&1"), 0);
    EXPECT_NE(mount.log().find("different KEY"), std::string::npos) << "another program's refusal was not reported";
}

TEST(MountCommand, KlctlWithoutAServiceSaysSoAndFails) {
    testsupport::TempDir dir;
    // The control path lies in a new, empty directory, so nothing can be answering on it.
    const std::string command = "KL386_CONTROL='" + dir.file("none") + "' " + KLCTL_BINARY + " status; echo $?";
    EXPECT_EQ(mounttest::output(command), "kl386: no service on " + dir.file("none") + "\n1\n");
}

TEST(MountCommand, BackgroundStartReturnsOnceMountedAndReportsFailures) {
    const std::string reason = mounttest::mountUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << "mount tests need FUSE: " << reason;
    testsupport::TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("src").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("mnt").c_str(), 0755), 0);
    // The variables stand before the command and apply to it alone. TOLLGARD_AREA names a file
    // that does not exist and so replaces a value this process may still carry from the monitor
    // tests.
    const std::string environment = "KL386_CONTROL='" + dir.file("control") + "' TOLLGARD_AREA='" + dir.file("none") + "' ";

    // The order of the redirections matters: standard error goes into the pipe first, then
    // standard output is thrown away, so grep sees error messages only.
    EXPECT_EQ(mounttest::output(environment + KL386_BINARY + " '" + dir.file("missing") + "' '" + dir.file("mnt") +
                                "' 2>&1 >/dev/null | grep -c 'No such file'; echo $?"),
              "1\n0\n")
        << "a failed start-up says why and exits with 1";

    ASSERT_EQ(mounttest::run(environment + KL386_BINARY + " '" + dir.file("src") + "' '" + dir.file("mnt") + "'"), 0);
    // Looked up at once, with no waiting loop, because the command may only return when the mount
    // is in place.
    EXPECT_EQ(mounttest::output("grep -c ' " + dir.file("mnt") + " fuse.kl386 ' /proc/self/mounts"), "1\n")
        << "the command returned before the mount was there";
    ASSERT_EQ(mounttest::run("fusermount3 -u '" + dir.file("mnt") + "'"), 0);
    // The detached copy ends with its mount and takes its socket with it.
    for (int i = 0; i < 250 && ::access(dir.file("control").c_str(), F_OK) == 0; ++i) ::usleep(20000);
    // The loop above waits at most 250 times 20 ms, which is 5 seconds, and ends early once the
    // socket is gone. This check fails if it is still there after that.
    EXPECT_NE(::access(dir.file("control").c_str(), F_OK), 0);
}

}  // namespace
