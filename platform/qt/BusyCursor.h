#pragma once
// The busy cursor over every window of the program while a long step runs.
// Nests: each BusyCursor pushes Qt's override cursor and pops it again when
// it goes out of scope, so an early return never leaves the hourglass on.

namespace platform::qt {

class BusyCursor {
public:
    BusyCursor();
    ~BusyCursor();
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

}  // namespace platform::qt
