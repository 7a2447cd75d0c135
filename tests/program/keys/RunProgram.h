#pragma once
// Runs a built program as a user would from a script: its own session (so it
// has no controlling terminal and can never wait on a prompt), the given
// environment added to a minimal one, standard input from a string, and a
// bounded wait.

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace keystest {

struct RunResult {
    int exitCode = -1;  // -1 when it did not end normally
    std::string out;
    std::string err;
};

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& input = {},
                     int timeoutSeconds = 30);

// Runs `program` on a new pseudo-terminal of its own, as on a user's
// terminal: each time the output shows the next prompt of `answers` (text,
// typed line), that line is typed. `out` holds everything the terminal showed
// (standard output and error together).
RunResult runOnTerminal(const std::string& program, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env,
                        const std::vector<std::pair<std::string, std::string>>& answers, int timeoutSeconds = 30);

}  // namespace keystest
