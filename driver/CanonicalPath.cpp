/*
 * Turns the path in a file request into one text that can be compared. The raw text, a network
 * name as given or a drive letter with its components, is put in short form or, failing that, in
 * upper case, and a redirected drive prefix gives way to its recorded target. When the whole path
 * has no short form, the directory is tried alone and the last component is added as given.
 */
#include "driver/CanonicalPath.h"

#include "driver/RuleMatcher.h"

namespace driver {

void DriveTargets::record(std::uint32_t kind, std::uint8_t drive, std::string_view target) {
    if (kind != 1 || drive < 1 || drive > 26) return;
    // The terminator counts, so 259 characters is the longest target kept; a longer one returns
    // before the lock is taken.
    if (target.size() + 1 > kMaxTargetSize) return;
    std::lock_guard lock(m_lock);
    m_targets[drive - 1U] = std::string(target);
}

std::optional<std::string> DriveTargets::targetOf(char letter) const {
    if (letter < 'A' || letter > 'Z') return std::nullopt;
    std::lock_guard lock(m_lock);
    return m_targets[static_cast<std::size_t>(letter - 'A')];
}

namespace {

std::optional<std::string> rawPathOf(const platform::FileRequest& request, std::uint8_t drive) {
    if (drive == kNetworkDrive) {
        if (request.unparsedName.empty()) return std::nullopt;
        return std::string(request.unparsedName);
    }
    if (!request.parsedPath || drive < 1 || drive > 26) return std::nullopt;
    const auto& elements = request.parsedPath->elements;
    const char letter = static_cast<char>('A' + drive - 1);
    std::string raw;
    if (elements.empty()) {
        raw = {letter, ':', '\\'};
        return raw;
    }
    // A first component that starts with a backslash gets no drive letter: \SRV and DIR give
    // \\SRV\DIR, while DIR and F on drive 3 give C:\DIR\F.
    if (elements.front().empty() || elements.front().front() != '\\') {
        raw.push_back(letter);
        raw.push_back(':');
    }
    for (const std::string& element : elements) {
        raw.push_back('\\');
        raw += element;
    }
    return raw;
}

// Steps of the short form and the drive target on one text; `shortened`
// tells whether the short-form query succeeded.
std::string shortFormWithTarget(std::string path, const DriveTargets& targets, ShortNameQuery* shortNames,
                                bool& shortened) {
    shortened = shortNames && shortNames->toShortForm(path);
    if (!shortened) upperCaseAscii(path);
    if (path.size() >= 2 && path[1] == ':') {
        if (std::optional<std::string> target = targets.targetOf(path[0])) return *target + path.substr(2);
    }
    return path;
}

}  // namespace

std::optional<std::string> buildCanonicalPath(const platform::FileRequest& request, std::uint8_t drive,
                                              const DriveTargets& targets, ShortNameQuery* shortNames) {
    std::optional<std::string> raw = rawPathOf(request, drive);
    if (!raw) return std::nullopt;
    bool shortened = false;
    std::string result = shortFormWithTarget(*raw, targets, shortNames, shortened);
    if (shortened) return result;

    // A file that does not exist yet has no short form: take its directory's
    // short form and its own name as given.
    const std::size_t last = raw->rfind('\\');
    if (last == std::string::npos) return result;
    // A file right under the drive root has no directory part to shorten.
    if (last > 0 && (*raw)[last - 1] == ':') return result;
    // Starts again from the raw text, because the first result may already have its drive
    // replaced.
    std::string directory = shortFormWithTarget(raw->substr(0, last), targets, shortNames, shortened);
    directory.push_back('\\');
    directory.append(*raw, last + 1, std::string::npos);
    return directory;
}

}  // namespace driver
