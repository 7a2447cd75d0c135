/*
 * Decides by wildcard rules whether a new file is to be encrypted. matchRules upper-cases the path
 * and hands each entry to matchRuleEntry, which compares the whole path first and, where allowed,
 * the name part alone. Both comparisons run through compareWild and add to one count, which then
 * ranks the entries.
 */
#include "driver/RuleMatcher.h"

#include "platform/AsciiText.h"

namespace driver {

namespace {

// Reading past the end gives '\0', so compareWild can treat the end of either text as one more
// character.
char charAt(std::string_view text, std::size_t i) { return i < text.size() ? text[i] : '\0'; }

enum class Stage : std::uint8_t { Path, NamePart };

struct Comparison {
    bool fullMatch = false;
    std::size_t pathPos = 0;  // where it stopped
    std::size_t patternPos = 0;
};

// The wildcard comparison, counting every comparison of a path character
// with a pattern character into `count`. '?' takes one character, or none in
// front of a '.' or the end; '*' takes the rest of a component (of the name
// part's base in the second stage); a '.' in the pattern matches the path's
// end.
Comparison compareWild(std::string_view s, std::size_t i, std::string_view t, std::size_t j, unsigned& count,
                       Stage stage) {
    for (;;) {
        const char a = charAt(s, i);
        const char b = charAt(t, j);
        ++count;
        if (a == b) {
            if (a == '\0') return {true, i, j};
            ++i;
            ++j;
            continue;
        }
        // Neither wildcard consumes a '.' or the end: "AB?.C" also matches "AB.C".
        const std::size_t after = (a == '.' || a == '\0') ? i : i + 1;
        // This lets "README.*" match "README": the '.' is skipped at the path's end, then '*'
        // takes nothing.
        if (b == '.' && a == '\0') {
            ++j;
            continue;
        }
        if (b == '?') {
            ++j;
            i = after;
            continue;
        }
        if (b == '*') {
            ++j;
            i = after;
            // There is no backtracking: '*' runs to the component's end or its '.', so "*B" does
            // not match "AB", and "*" alone does not match "A.TXT".
            for (;;) {
                const char c = charAt(s, i);
                if (c == '\0' || c == '.' || (stage == Stage::Path && c == '\\')) break;
                ++i;
            }
            continue;
        }
        return {false, i, j};
    }
}

}  // namespace

void upperCaseAscii(std::string& text) { platform::upperAsciiInPlace(text); }

std::size_t namePartOffset(std::string_view text) {
    const std::size_t sep = text.rfind('\\');
    if (sep != std::string_view::npos && sep > 0) return sep + 1;
    if (!text.empty() && text.back() == ':') return text.size();
    return 0;
}

std::optional<unsigned> matchRuleEntry(std::string_view path, const RuleEntry& entry) {
    const std::string_view pattern = entry.pattern;
    const std::size_t patternName = namePartOffset(pattern);
    const std::size_t pathName = namePartOffset(path);
    unsigned count = 0;

    // A pattern without a directory or drive skips this stage and is tried on the name part in
    // whatever directory the file lies.
    if (patternName > 0) {
        const Comparison first = compareWild(path, 0, pattern, 0, count, Stage::Path);
        if (first.fullMatch) return count;
        std::size_t lastSeparator = pattern.rfind('\\');
        if (lastSeparator == std::string_view::npos || lastSeparator == 0) lastSeparator = patternName;
        // The mismatch lies within the directory part, so the name part must not be tried.
        if (first.patternPos < lastSeparator) return std::nullopt;
        if (first.patternPos >= pattern.size()) {
            const std::size_t i = first.pathPos;
            // The pattern ended at a component boundary, so the path lies beneath it. "C:\DATA"
            // against "C:\DATA\A.TXT" stops at position 7 and returns 8, seven equal characters
            // and the one that differed; "C:\DATABASE" fails here.
            if (charAt(path, i) == '\\') return count;
            // A pattern ending in '\' covers only files directly inside: "C:\DATA\" takes
            // "C:\DATA\A.TXT" but not "C:\DATA\SUB\A.TXT".
            if (i == pathName && i > 0 && path[i - 1] == '\\') return count;
        }
        // With the flag, "C:\DATA\*.TXT" also reaches "C:\DATA\SUB\A.TXT", since the second stage
        // compares only "A.TXT" with "*.TXT".
        if ((entry.flags & kRuleMatchNamePart) == 0) return std::nullopt;
    }
    const Comparison second = compareWild(path, pathName, pattern, patternName, count, Stage::NamePart);
    if (second.fullMatch) return count;
    return std::nullopt;
}

bool matchRules(std::string& canonicalPath, const CommunicationArea& area, AreaForm form) {
    upperCaseAscii(canonicalPath);
    if (canonicalPath.size() >= 3 && canonicalPath[1] == ':' && canonicalPath[2] == '/') return false;
    bool found = false;
    unsigned bestLength = 0;
    std::uint8_t bestFlags = 0;
    area.forEachRule(form, [&](const RuleEntry& entry) {
        const std::optional<unsigned> length = matchRuleEntry(canonicalPath, entry);
        if (length && (!found || *length >= bestLength)) {
            found = true;
            bestLength = *length;
            bestFlags = entry.flags;
        }
    });
    // No matching rule and a winning rule without the encrypt bit give the same answer, false.
    return found && (bestFlags & kRuleEncrypt) != 0;
}

}  // namespace driver
