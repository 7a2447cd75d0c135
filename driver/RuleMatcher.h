#pragma once
// Which new files are encrypted: the rules of the communication area matched
// against a canonical path. Every entry that matches gives a match length
// (the number of character comparisons it took); the longest wins, the later
// of equal lengths, and its encrypt bit gives the answer. So an exception
// such as C:\DATA\PUBLIC beats the wider C:\DATA it lies in.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "driver/CommunicationArea.h"

namespace driver {

// Upper-cases a to z in place, nothing else (the old platform's _strupr).
void upperCaseAscii(std::string& text);

// Where the name part of a path or pattern begins: after its last '\' (one
// in the very first position does not count); a text without one is all
// name part, and a text that ends with ':' has an empty name part.
[[nodiscard]] std::size_t namePartOffset(std::string_view text);

// The match length of one entry against an upper-cased path, or nothing.
[[nodiscard]] std::optional<unsigned> matchRuleEntry(std::string_view path, const RuleEntry& entry);

// Whether a file created at `canonicalPath` is to be encrypted. Upper-cases
// the path in place first.
[[nodiscard]] bool matchRules(std::string& canonicalPath, const CommunicationArea& area, AreaForm form);

}  // namespace driver
