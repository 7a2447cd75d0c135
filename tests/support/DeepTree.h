#pragma once
// Directories nested deeper than PATH_MAX, made, reached and removed by steps
// relative to a directory's descriptor, as a program reaches them with chdir
// or openat: no call is ever handed more than one name.

#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

// Component names (`letter` repeated, each at most 255 bytes) that, joined
// with '/', make a path of exactly `length` bytes (at least 1).
std::vector<std::string> componentsOfLength(std::size_t length, char letter = 'd');
std::string joined(const std::vector<std::string>& components);

// Makes each directory inside the one before, from `dirFd`; the descriptor
// of the deepest (O_RDONLY | O_DIRECTORY, the caller closes it), or -1 with
// errno set.
int makeDirectories(int dirFd, const std::vector<std::string>& components);
// Opens the directory at the end of `components` from `dirFd`, one step per
// component; -1 with errno set.
int openDirectories(int dirFd, const std::vector<std::string>& components);

// Removes `name` in `dirFd` and everything below it, however deep; true when
// it is gone.
bool removeTree(int dirFd, const std::string& name);

}  // namespace testsupport
