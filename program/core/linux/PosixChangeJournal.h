#pragma once
// The records of changes under way as files of the user's state directory
// (ChangeJournal.h says what they hold and why they live there).

#include "platform/linux/UniqueFd.h"
#include "program/core/ChangeJournal.h"

#include <memory>
#include <string>
#include <vector>

namespace core {

class PosixChangeRecord final : public ChangeRecord {
public:
    PosixChangeRecord(platform::linux_backing::UniqueFd fd, std::string path, std::uint64_t length)
        : m_fd(std::move(fd)), m_path(std::move(path)), m_length(length) {}

    bool append(std::string_view lines) override;
    const std::string& path() const override { return m_path; }
    bool sync() override;
    void discard() override;

private:
    platform::linux_backing::UniqueFd m_fd;
    std::string m_path;
    std::uint64_t m_length;
};

class PosixChangeJournal final : public ChangeJournal {
public:
    static constexpr std::string_view kRecordSuffix = ".rec";
    static constexpr std::string_view kNewSuffix = ".new";

    explicit PosixChangeJournal(std::string directory) : m_directory(std::move(directory)) {}

    // $XDG_STATE_HOME/tessaro/changes when XDG_STATE_HOME is an absolute
    // path, else $HOME/.local/state/tessaro/changes, else the same below the
    // home directory of the password database. A setting that names another
    // user's directory is passed over.
    static std::string defaultDirectory();

    const std::string& directory() const { return m_directory; }

    // Creates the directory (mode 0700) where it is missing and checks that
    // it belongs to this user and no one else may enter it. False when it
    // cannot be used; nothing is recorded then, and runs refuse to change
    // files.
    bool prepare() const;

    std::unique_ptr<ChangeRecord> openRecord() const override;

    // The full paths of the records present, in name order (records being
    // created, "*.new", are left out).
    std::vector<std::string> recordPaths() const;
    // The full paths of "*.new" files: records whose creation was cut off.
    std::vector<std::string> unfinishedPaths() const;

private:
    std::string m_directory;
};

}  // namespace core
