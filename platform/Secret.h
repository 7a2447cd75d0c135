#pragma once
// Secrets (passwords, key values, key words on their way to a file) live in a
// Secret: its bytes are wiped when it is destroyed or overwritten, it never
// prints itself, and two secrets compare without an early exit.

#include "platform/Wipe.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// Compares two byte strings in time that depends only on their lengths.
inline bool equalConstantTime(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    return diff == 0;
}

class Secret {
public:
    Secret() = default;
    explicit Secret(std::string_view text) : m_bytes(text) {}
    Secret(const Secret&) = default;
    Secret(Secret&& other) noexcept : m_bytes(std::move(other.m_bytes)) { other.clear(); }
    Secret& operator=(const Secret& other) {
        if (this != &other) { clear(); m_bytes = other.m_bytes; }
        return *this;
    }
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) { clear(); m_bytes = std::move(other.m_bytes); other.clear(); }
        return *this;
    }
    ~Secret() { clear(); }

    // The bytes, for handing to the cipher. Do not log them.
    std::string_view view() const noexcept { return m_bytes; }
    const char* c_str() const noexcept { return m_bytes.c_str(); }
    std::size_t size() const noexcept { return m_bytes.size(); }
    bool empty() const noexcept { return m_bytes.empty(); }

    void assign(std::string_view text) { clear(); m_bytes.assign(text); }
    void append(char c) { m_bytes.push_back(c); }

    void clear() noexcept {
        // Wipe the whole capacity: short strings live inside the object.
        wipeMemory(m_bytes.data(), m_bytes.capacity());
        m_bytes.clear();
    }

    friend bool operator==(const Secret& a, const Secret& b) noexcept {
        return equalConstantTime(a.m_bytes, b.m_bytes);
    }

    // What a log may show in a secret's place.
    static constexpr std::string_view kRedacted = "<redacted>";

private:
    std::string m_bytes;
};

}  // namespace platform
