#pragma once
// What the cross-deliverable tests share: a private home directory with its
// own settings for every program, the golden files of tests/data, and small
// helpers over stored files.

#include "tests/interop/StoredFormats.h"
#include "tests/interop/ToolRunner.h"
#include "tests/support/FileMaker.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace interop {

// The golden files' key book: made by tessaro-keys, password "harbour".
inline constexpr const char* kGoldenPassword = "harbour";
inline constexpr const char* kGoldenKeyName = "HARBOUR";
// The value "harbour lights" as the key book holds it: upper-cased, 16 bytes.
inline constexpr const char* kGoldenKeyText = "HARBOUR LIGHTS  ";
// The library's own golden files use the bare key text under "GOLDEN".
inline constexpr const char* kLibraryKeyText = "harbour lights";
inline constexpr const char* kLibraryKeyName = "GOLDEN";

inline std::string golden(const std::string& name) { return std::string(TESSARO_TEST_DATA) + "/" + name; }

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class InteropTest : public testing::Test {
protected:
    InteropTest() {
        std::filesystem::create_directory(home.file("work"));
        m_environment = {{"HOME", home.path().string()},
                         {"TESSARO_KEY_FILE", home.file("KEYS.DAT")},
                         {"TESSARO_PASSWORD", kGoldenPassword},
                         {"TOLLGARD_AREA", home.file("tollgard.area")},
                         {"KL386_CONTROL", home.file("kl386.control")},
                         {"XDG_RUNTIME_DIR", home.path().string()},
                         {"XDG_DATA_HOME", home.file("data")}};
    }

    Environment& environment() { return m_environment; }
    std::string work(const std::string& relative = "") const { return home.file("work/" + relative); }

    // A copy of a golden file in `directory`, under its own name.
    std::string copyGolden(const std::string& name, const std::string& directory) const {
        const std::string to = directory + "/" + name;
        std::filesystem::copy_file(golden(name), to, std::filesystem::copy_options::overwrite_existing);
        return to;
    }
    // The golden key book as the key file of every run.
    void useGoldenKeyBook() {
        std::filesystem::copy_file(golden("keys-harbour.dat"), home.file("KEYS.DAT"),
                                   std::filesystem::copy_options::overwrite_existing);
    }

    ToolResult tessaro(const std::vector<std::string>& arguments, const std::string& directory) {
        std::vector<std::string> command{binary("tessaro")};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return runToolSeeingOnlyMountsBelow(home.path().string(), command, directory, m_environment);
    }
    ToolResult tool(const std::string& name, const std::vector<std::string>& arguments,
                    const std::string& input = {}) {
        std::vector<std::string> command{binary(name)};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return runTool(command, home.path().string(), m_environment, input);
    }
    ToolResult shell(const std::string& command, const std::string& directory) {
        return runShell(command, directory, m_environment);
    }

    testsupport::TempDir home;

private:
    Environment m_environment;
};

// Everything a run reported, for failure messages.
inline std::string describe(const ToolResult& result, const std::string& reportPath = {}) {
    return "exit " + std::to_string(result.exitCode) + "\nstdout: " + result.output + "\nstderr: " +
           result.errorOutput + (reportPath.empty() ? "" : "\nreport: " + readText(reportPath));
}

}  // namespace interop
