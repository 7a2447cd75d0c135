#include "program/core/MessageReporter.h"

#include "platform/linux/UniqueFd.h"

#include <fcntl.h>

namespace core {

void MessageReporter::MessageRep(std::string_view text) {
    if (m_windowVisible && m_display != nullptr) {
        m_display->showError(text);
        return;
    }
    // O_APPEND puts every entry at the end even when another run appends at
    // the same time; one write per entry keeps entries whole.
    platform::linux_backing::UniqueFd fd(
        ::open(m_reportPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) {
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
