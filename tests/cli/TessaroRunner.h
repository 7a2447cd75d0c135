#pragma once
// Runs the built tessaro binary as a user would: in a chosen directory, with
// a clean environment of its own settings, detached from any terminal (so a
// login prompt can never wait for a human), with a bound on its run time.

#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace clitest {

struct RunResult {
    bool exited = false;  // ended by exit(), not by a signal or the time bound
    int exitCode = -1;
    int signal = 0;
    std::string errorOutput;
};

class TessaroRunner {
public:
    // Settings point into `home`: key file, catalogue, monitor area (absent).
    explicit TessaroRunner(std::string home);

    std::map<std::string, std::string>& environment() { return m_environment; }
    const std::string& keyFile() const { return m_keyFile; }

    RunResult run(const std::vector<std::string>& arguments, const std::string& directory,
                  std::chrono::seconds bound = std::chrono::seconds(60));

    // Starts a run and returns at once; finish it with wait().
    pid_t start(const std::vector<std::string>& arguments, const std::string& directory);
    // The same for another program of the build, with the same settings.
    pid_t startProgram(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& directory);
    // Standard output joins standard error in RunResult::errorOutput (it
    // goes nowhere otherwise).
    void setOutputCaptured(bool captured) { m_outputCaptured = captured; }
    RunResult wait(pid_t pid, std::chrono::seconds bound = std::chrono::seconds(60));

private:
    std::map<std::string, std::string> m_environment;
    std::string m_keyFile;
    int m_errorPipe = -1;
    bool m_outputCaptured = false;
};

// A key file for `password` holding the given keys (name, value).
void makeKeyFile(const std::string& path, const std::string& password,
                 const std::vector<std::pair<std::string, std::string>>& keys);

std::string readText(const std::string& path);

}  // namespace clitest
