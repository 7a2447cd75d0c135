/*
 * Signals the driver by trying to open a marker name at the root of each kl386 mount. The mount
 * table is read in full and filtered by type, and the marker name is joined to each mount point
 * found. The opens run on detached threads that share a reference-counted tally with the caller,
 * which waits until the tally reaches zero or its patience runs out.
 */
#include "platform/linux/MountMarkerSignal.h"

#include "platform/linux/UniqueFd.h"

#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

namespace platform::linux_backing {

namespace {

constexpr std::string_view kDriverMountType = "fuse.kl386";

// The mount table writes blanks, tabs, line feeds and backslashes in a field
// as a backslash and three octal digits.
std::string unescapeMountField(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Three characters must follow the backslash, and a first digit of at most 3 keeps the
        // value within one byte. For example, \134 gives 1*64 + 3*8 + 4 = 92, a backslash;
        // anything else is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

}  // namespace

std::vector<std::string> kl386MountPoints(std::string_view mountTable) {
    std::vector<std::string> points;
    std::istringstream lines{std::string(mountTable)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string device, mountPoint, type;
        if (!(fields >> device >> mountPoint >> type)) continue;
        // Unescaping comes after the split into fields, or a blank in a mount point would cut it
        // in two.
        if (type == kDriverMountType) points.push_back(unescapeMountField(mountPoint));
    }
    return points;
}

void openMarker(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    // Nothing to do with the file: the open itself was the signal.
}

void MountMarkerSignal::openMarkers(std::string_view marker) const {
    std::ifstream in(m_mountTablePath);
    if (!in) return;
    const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Shared with the opening threads, which may outlive this call.
    struct Pending {
        std::mutex mutex;
        std::condition_variable done;
        std::size_t left = 0;  // guarded by mutex
    };
    const auto pending = std::make_shared<Pending>();
    for (const std::string& point : kl386MountPoints(table)) {
        std::string path = point;
        if (path.empty() || path.back() != '/') path += '/';
        path += marker;
        {
            const std::lock_guard<std::mutex> lock(pending->mutex);
            // Counted before the thread starts: a quick open could otherwise decrement a tally of
            // zero and wrap it.
            ++pending->left;
        }
        // The closure holds copies and no `this`, since a stuck open may outlive the signal
        // object.
        auto openOne = [pending, open = m_open, path] {
            open(path);
            const std::lock_guard<std::mutex> lock(pending->mutex);
            if (--pending->left == 0) pending->done.notify_all();
        };
        try {
            std::thread(std::move(openOne)).detach();
        } catch (const std::system_error&) {
            openOne();  // no thread to be had: here and now
        }
    }
    std::unique_lock<std::mutex> lock(pending->mutex);
    // One patience covers all mounts together, and with no mounts the tally is already zero, so
    // this returns at once.
    pending->done.wait_for(lock, m_patience, [&] { return pending->left == 0; });
}

}  // namespace platform::linux_backing
