#include "program/core/MessageReporter.h"

#include "platform/AsciiText.h"
#include "platform/linux/UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace core {

namespace {

// Why a report file may not be appended to, or empty when it may.
std::string refusalOf(int openError, const struct stat* st) {
    if (openError == ELOOP) return "is a symbolic link";
    if (st == nullptr) return {};
    if (!S_ISREG(st->st_mode)) return "is not a regular file";
    if (st->st_uid != ::geteuid()) return "belongs to another user";
    return {};
}

}  // namespace

std::string escapedName(std::string_view name) { return platform::escapedControls(name); }

void MessageReporter::MessageRep(std::string_view text) {
    if (m_windowVisible && m_display != nullptr) {
        m_display->showError(text);
        return;
    }
    if (m_refused) return;
    // O_APPEND puts every entry at the end even when another run appends at
    // the same time; one write per entry keeps entries whole. O_NOFOLLOW and
    // O_NONBLOCK: a link or a FIFO planted at the name fails or opens at
    // once, and fstat then tells what it is.
    platform::linux_backing::UniqueFd fd(::open(
        m_reportPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
    const int openError = fd ? 0 : errno;
    struct stat st {};
    const bool known = fd && ::fstat(fd.get(), &st) == 0;
    // A FIFO without a reader fails the non-blocking open with ENXIO.
    std::string refusal = openError == ENXIO ? std::string("is not a regular file")
                                             : refusalOf(openError, known ? &st : nullptr);
    if (!refusal.empty()) {
        m_refused = true;
        const std::string notice = "the report file " + escapedName(m_reportPath) + " " + refusal +
                                   "; this run writes no report";
        if (m_notice) {
            m_notice(notice);
        } else {
            const std::string line = "tessaro: " + notice + "\n";
            (void)!::write(STDERR_FILENO, line.data(), line.size());
        }
        return;
    }
    if (!known) {
        // The report must never stop a run; the run says at its end that
        // entries are missing.
        ++m_unwritten;
        return;
    }
    std::string entry;
    entry.reserve(text.size() + kEntryEnd.size());
    entry.append(text);
    entry.append(kEntryEnd);
    // writeFullAt ignores the offset for an O_APPEND descriptor. A failure
    // drops the rest of the entry.
    const bool written = platform::linux_backing::writeFullAt(fd.get(), entry.data(), entry.size(), 0).ok();
    if (!fd.close() || !written) ++m_unwritten;
}

}  // namespace core
