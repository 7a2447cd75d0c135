#pragma once
// Fakes for the program core's tests: a key source over a map, prompts with
// a preset answer, and a display that records its boxes.

#include "program/core/FileWorkflow.h"
#include "program/core/MessageReporter.h"

#include <map>
#include <string>
#include <vector>

namespace coretest {

// Book keys by their 8-character padded name, as the key file compares them.
class MapKeys final : public core::KeySource {
public:
    std::map<std::string, std::string> keys;
    platform::Secret findKey(std::string_view name) override {
        const auto it = keys.find(std::string(name.substr(0, 8)));
        return it == keys.end() ? platform::Secret() : platform::Secret(it->second);
    }
};

class PresetPrompts final : public core::WorkflowPrompts {
public:
    bool answer = true;
    std::vector<std::string> questions;
    int busyDepth = 0;
    bool confirm(std::string_view text) override {
        questions.emplace_back(text);
        return answer;
    }
    void setBusy(bool busy) override { busyDepth += busy ? 1 : -1; }
};

class RecordingDisplay final : public core::MessageDisplay {
public:
    std::vector<std::string> shown;
    void showError(std::string_view text) override { shown.emplace_back(text); }
};

}  // namespace coretest
