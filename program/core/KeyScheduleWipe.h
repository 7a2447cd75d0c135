#pragma once
// The library keeps the Blowfish key schedule of the last key a thread used,
// and a copy of that key, until the same thread passes another key or ends
// (korveld.h): across the small files of a run that saves building the
// schedule for each file. Made on the program's main or window thread, the
// last run's key would stay there for as long as the program runs.

namespace core {

// Makes one Blowfish pass on this thread under a key of no secret (the empty
// key text) over a one-byte file in memory, so that the schedule the library
// keeps for this thread is no longer a real key's. True when the pass ran;
// false when it could not be made (no memory file), and then the last key's
// schedule stays until this thread ends.
bool wipeKeptBlowfishKey() noexcept;

}  // namespace core
