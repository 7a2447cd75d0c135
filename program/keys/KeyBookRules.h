#pragma once
// The rules the key book dialogs apply to a new key, shared by every front
// end that adds keys.

#include <string_view>

#include "program/keys/KeyFile.h"

namespace keys {

inline constexpr std::size_t kMinValueLength = 4;

// TNewKeyFrm.KeyNameEdtChange: OK is enabled exactly when the name is not
// empty, the value has at least 4 characters and the name does not begin
// with "@" (that mark is the monitor's key in a file header). The edits hold
// at most 8 and 16 characters.
inline bool newKeyAcceptable(std::string_view name, std::string_view value) {
    return !name.empty() && name.size() <= kNameSize && value.size() >= kMinValueLength &&
           value.size() <= kValueSize && name.front() != '@';
}

// TKeysFrm: Add is enabled while fewer keys than the capacity are listed.
inline bool addEnabled(int listedKeys) { return listedKeys < KeyFile::kCapacity; }

}  // namespace keys
