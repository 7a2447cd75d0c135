#pragma once
// The directory search of a command-line run: which files a file
// argument names.
//
// An argument that names an existing path stands for that path alone. One
// that does not and whose name part holds a glob character ("*", "?", "[") is
// a pattern, matched with the platform's glob rules against the names of its
// directory; the directory part is taken as it stands. Either way only
// regular files whose names do not begin with "." are found: directories,
// links, devices and hidden files never are. Files without write permission
// are found (the workflow then refuses them with a message).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// The full path of `pattern`: relative arguments are taken against
// `currentDirectory`; "." components and doubled "/" are dropped. ".." stays
// (it cannot be removed by text alone when links are involved). nullopt when
// the result would exceed the platform's limits for a path or a name.
std::optional<std::string> fullPathOf(std::string_view pattern, std::string_view currentDirectory);

// The process's current directory, or empty.
std::string currentDirectory();

// The files that the full path `pattern` names, as full paths, sorted by name
// (the order of a directory listing is arbitrary; sorted runs are
// reproducible).
std::vector<std::string> findMatchingFiles(const std::string& pattern);

}  // namespace core
