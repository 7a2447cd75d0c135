#pragma once
// The program-wide values that the main window (or, in a command-line run,
// the run itself) sets and the per-file workflow reads. One instance lives as
// long as the program.

#include "program/keys/MonitorInterface.h"

#include <string>

namespace core {

// Entries of the method list MethodCmb.
enum class Method : int {
    kWordCipher = 0,  // "Vantor"
    kBlowfish = 1,    // "BlowFish"
};

struct ProgramState {
    // Full path of the key file; the workflow never touches this file.
    std::string KeyFilePath;
    // Processing options. All off until the main window is first activated,
    // so a command-line run has them all off.
    bool KeepPlainBackup = false;
    bool VerifyToggle = false;
    bool WipeBackup = false;
    // The selected entry of MethodCmb; Blowfish is selected at start-up.
    int MethodCmb = static_cast<int>(Method::kBlowfish);
    // The monitor key is chosen for encrypting, with the group TgdLevelSpn.
    bool TgdKeyRad = false;
    int TgdLevelSpn = 0;
    // The monitor's answer at start-up.
    keys::MonitorFields monitor;
};

}  // namespace core
