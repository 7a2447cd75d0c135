/*
 * Puts interrupted changes into words for three places: a report entry, a line of a listing and
 * the text of a single box. The functions choose the wording by the state of the change and only
 * build strings; they neither restore nor check anything. Some phrases go through the catalogue,
 * while the sentences around them in waitingLine stay in English.
 */
#include "program/core/Recovery.h"

namespace core {

std::string recoveryMessage(const InterruptedChange& change, const MessageCatalogue& catalogue) {
    std::string text = change.file + "\n\r";
    switch (change.state) {
    case InterruptedChange::State::kRestored:
    case InterruptedChange::State::kRestorable:
        text += catalogue.TranslateText("Restored after an interrupted run");
        break;
    case InterruptedChange::State::kBackupChanged:
        text += catalogue.TranslateText("Backup Changed !") + "\r" + change.backup;
        break;
    case InterruptedChange::State::kUnreachable:
        text += catalogue.TranslateText("File Not Found !");
        break;
    }
    return text;
}

std::string waitingLine(const InterruptedChange& change, const MessageCatalogue& catalogue) {
    const char* direction = change.direction == ChangeDirection::kEncrypt ? "encrypting" : "decrypting";
    switch (change.state) {
    case InterruptedChange::State::kRestorable:
    case InterruptedChange::State::kRestored:
        return change.file + ": " + direction + " was interrupted; restored from " + change.backup + " by tessaro /R";
    case InterruptedChange::State::kBackupChanged:
        return change.file + ": " + direction + " was interrupted; " + catalogue.TranslateText("Backup Changed !") +
               " " + change.backup + " no longer holds what was backed up and is left as it is";
    case InterruptedChange::State::kUnreachable:
        // Leaves the switch for the return below it, so the function has a result on each path.
        break;
    }
    return change.file + ": " + direction + " was interrupted; its directory cannot be reached now";
}

// Two lists are gathered in one pass, so restored files come first whatever the order of the
// changes. Changes in the other two states add nothing; if there are only such changes, the text
// is empty.
std::string recoveryBoxText(const std::vector<InterruptedChange>& changes, const MessageCatalogue& catalogue) {
    std::string restored;
    std::string changed;
    for (const InterruptedChange& change : changes) {
        if (change.state == InterruptedChange::State::kRestored) restored += "\n" + change.file;
        if (change.state == InterruptedChange::State::kBackupChanged)
            changed += "\n" + change.file + " (" + change.backup + ")";
    }
    std::string text;
    if (!restored.empty()) text = catalogue.TranslateText("Restored after an interrupted run") + ":" + restored;
    if (!changed.empty()) {
        // The blank line appears only between two groups. With /a restored and /b changed, the
        // untranslated text is "Restored after an interrupted run:", "/a", a blank line, "Backup
        // Changed !" and "/b (/b.bak)".
        if (!text.empty()) text += "\n\n";
        text += catalogue.TranslateText("Backup Changed !") + changed;
    }
    return text;
}

}  // namespace core
