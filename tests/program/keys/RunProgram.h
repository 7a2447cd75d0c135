#pragma once
// Runs a built program as a user would from a script: its own session (so it
// has no controlling terminal and can never wait on a prompt), the given
// environment added to a minimal one, standard input from a string, and a
// bounded wait.

#include <map>
#include <string>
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

}  // namespace keystest
