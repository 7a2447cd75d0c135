// The mount itself: libfuse's settings at init, the table of callbacks, and
// mounting, serving and unmounting.
#include "platform/fuse/MountState.h"

#include "platform/fuse/MendedRequests.h"
#include "platform/fuse/RequestLoop.h"

#include <fcntl.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace platform::fuse_backing {

namespace {

// The mount state is libfuse's user data for every later request.
void* kl386Init(fuse_conn_info* conn, fuse_config* config) {
    void* const mountState = fuse_get_context()->private_data;
    return guardedAs<void*>("init", mountState, [&]() -> void* {
        // Truncating opens reach the driver as opens with O_TRUNC (atomic
        // O_TRUNC), not as a truncate before the open: a file encrypted under
        // another key must be refused before anything is cut.
        if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
        // Served files are written through: a writeback cache would merge writes
        // of several processes in pages the driver never sees as such.
        conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
        // A read through the page cache must not ask for the attributes
        // first (they are never cached here, so every read would cost a
        // round trip): the cache is dropped at an open instead, and by the
        // mount whenever a file changes beside the cache (HookOperations).
        conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
        // Record locks and flocks are kept by the kernel, per file of the
        // mount and per process, as on a local disk. Passed down, every lock
        // would be taken on SOURCE by this one daemon process, which never
        // conflicts with itself: two programs would both hold a write lock
        // (SQLite writers in two processes corrupt their database so), and a
        // waiting lock would hold up one of the daemon's threads.
        conn->want &= ~(FUSE_CAP_POSIX_LOCKS | FUSE_CAP_FLOCK_LOCKS);
        conn->max_write = 1024 * 1024;
        config->use_ino = 1;
        config->nullpath_ok = 1;
        // A file removed while open is renamed to a hidden name until its last
        // handle goes (libfuse's default): fstat and every name-based request on
        // the handle keep working, which a removal at once would break.
        config->hard_remove = 0;
        // Sizes depend on the asking process: they are cached only while
        // every process sees files alike (followView sets the timeout then,
        // and that of missing names with it). Names may be cached for a
        // moment; they are the same for everybody.
        config->attr_timeout = 0;
        config->entry_timeout = 1.0;
        config->negative_timeout = 0;
        config->direct_io = 0;
        config->kernel_cache = 0;
        config->auto_cache = 0;
        // Should this fail, the mount still comes up; extended attributes are
        // then refused (ENOTSUP), never looked up anywhere but in SOURCE.
        prepareExtendedAttributes(state());
        state().config.store(config, std::memory_order_release);
        return mountState;
    });
}

fuse_operations makeOperations() {
    fuse_operations ops{};
    ops.init = kl386Init;
    ops.getattr = kl386Getattr;
    ops.access = kl386Access;
    ops.readlink = kl386Readlink;
    ops.mknod = kl386Mknod;
    ops.mkdir = kl386Mkdir;
    ops.unlink = kl386Unlink;
    ops.rmdir = kl386Rmdir;
    ops.symlink = kl386Symlink;
    ops.rename = kl386Rename;
    ops.link = kl386Link;
    ops.chmod = kl386Chmod;
    ops.chown = kl386Chown;
    ops.truncate = kl386Truncate;
    ops.open = kl386Open;
    ops.create = kl386Create;
    ops.read = kl386Read;
    ops.write = kl386Write;
    ops.statfs = kl386Statfs;
    ops.flush = kl386Flush;
    ops.release = kl386Release;
    ops.fsync = kl386Fsync;
    ops.setxattr = kl386Setxattr;
    ops.getxattr = kl386Getxattr;
    ops.listxattr = kl386Listxattr;
    ops.removexattr = kl386Removexattr;
    ops.opendir = kl386Opendir;
    ops.readdir = kl386Readdir;
    ops.releasedir = kl386Releasedir;
    ops.fsyncdir = kl386Fsyncdir;
    // No lock or flock: the kernel keeps locks itself (see kl386Init).
    ops.utimens = kl386Utimens;
    ops.fallocate = kl386Fallocate;
    return ops;
}

// Commas and backslashes separate and escape mount options.
std::string escapedOption(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == ',' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace

namespace {

// The minor device number of the newest mount at `mountPoint`, from the
// mount table of this process (a stat of the mount point would ask the
// mount itself, which does not answer yet). -1 when it is not found.
long connectionOf(const std::string& mountPoint) {
    const auto unescaped = [](const std::string& field) {
        std::string out;
        for (std::size_t i = 0; i < field.size(); ++i) {
            // The table writes blanks, tabs, newlines and backslashes as \ooo.
            if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
                out.push_back(static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8)));
                i += 3;
            } else {
                out.push_back(field[i]);
            }
        }
        return out;
    };
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    long found = -1;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        const std::size_t colon = device.find(':');
        if (colon == std::string::npos || unescaped(point) != mountPoint) continue;
        found = std::strtol(device.c_str() + colon + 1, nullptr, 10);
    }
    return found;
}

}  // namespace

FuseMount::FuseMount(MountSettings settings, FileSystemHook& hook)
    : m_settings(std::move(settings)), m_hook(hook) {}

FuseMount::~FuseMount() {
    if (m_fuse) {
        if (m_mounted) fuse_unmount(m_fuse);
        fuse_destroy(m_fuse);
    }
}

FuseMount::MountResult FuseMount::mount() {
    const int sourceFd = ::open(m_settings.source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (sourceFd < 0) {
        m_lastError = errno;
        return MountResult::SourceUnusable;
    }
    m_state = std::make_unique<MountState>(m_settings, m_hook, sourceFd);

    // No default_permissions: the kernel would then need every directory's
    // attributes afresh on each path walk (attributes are never cached here),
    // which costs several round trips per name. Without allow_other only the
    // mounting user reaches the mount, and its requests are performed with
    // that user's own rights on SOURCE, so the modes are enforced there.
    // The device column of the mount table shows the drive letter of the
    // mount's canonical paths in front of SOURCE: "C:/home/ann/private".
    const std::string device = std::string(1, static_cast<char>('A' + m_settings.drive - 1)) + ":" + m_settings.source;
    std::string options = "subtype=kl386,fsname=" + escapedOption(device);
    if (m_settings.debug) options += ",debug";
    if (!m_settings.options.empty()) options += "," + m_settings.options;
    std::vector<std::string> words = {"kl386", "-o", options};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    const fuse_operations ops = makeOperations();
    m_fuse = fuse_new(&args, &ops, sizeof ops, m_state.get());
    fuse_opt_free_args(&args);
    if (!m_fuse) {
        m_lastError = EINVAL;
        return MountResult::MountFailed;
    }
    m_state->fuse = m_fuse;
    if (fuse_mount(m_fuse, m_settings.mountPoint.c_str()) != 0) {
        m_lastError = errno;
        return MountResult::MountFailed;
    }
    m_mounted = true;
    m_state->replyFlags = installReplyFlags(fuse_get_session(m_fuse));
    m_connection = connectionOf(m_settings.mountPoint);
    return MountResult::Mounted;
}

void FuseMount::followHookView() {
    if (m_mounted && m_state) (void)followView(*m_state);
}

int FuseMount::serve() {
    if (!m_mounted) return 1;
    fuse_session* session = fuse_get_session(m_fuse);
    if (fuse_set_signal_handlers(session) != 0) return 1;
    LoopSettings loop;
    loop.threads = m_settings.maxThreads;
    loop.spin = m_settings.spin;
    loop.actAsCaller = m_settings.actAsCaller;
    loop.mend = mendRequest;
    // No spin at all means no thread waits awake, for the disk neither.
    if (m_settings.spin.count() == 0) loop.diskSpin = std::chrono::microseconds(0);
    const int rc = serveRequests(session, loop);
    if (rc != 0) std::fprintf(stderr, "kl386: serving requests failed: %s\n", std::strerror(rc));
    // No request is answered any more: a notice still waiting for a page
    // that a request holds would wait for ever, and the daemon with it.
    const long connection = m_connection;
    m_state->notices.stop([connection] {
        if (connection < 0) return;
        std::ofstream("/sys/fs/fuse/connections/" + std::to_string(connection) + "/abort") << "1";
    });
    fuse_remove_signal_handlers(session);
    return rc == 0 ? 0 : 1;
}

}  // namespace platform::fuse_backing
