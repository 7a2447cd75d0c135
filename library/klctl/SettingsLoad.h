#pragma once
// A settings file made ready for the driver: read with the checks a file that
// holds a key needs (a regular file, the user's own, private), parsed for the
// mount it is for, the designated application's name and check value taken
// from its program file, and laid out as the 4096-byte settings block.
// `klctl load` hands the block over the control channel; `kl386 --settings`
// loads it before the mount is offered.

#include "library/klctl/SettingsFile.h"

#include <string>

namespace klctl {

// False with the message to show (the file's name and, for a parse error,
// the line number in front) when the settings cannot be used. `place`: the
// mount they are for, none when it is not known.
bool prepareSettings(const std::string& path, const MountPlace* place, Settings& settings, SettingsBlock& block,
                     std::string& message);

}  // namespace klctl
