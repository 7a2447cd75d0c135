/*
 * Answers file-system requests for tests by logging each one, applying a planted fault if there is
 * one, and otherwise passing it to the file system below. Requests are matched by entry point and
 * last path element. Successful opens record the name under its open number, so that later size
 * queries and isServed, which bring only the number, find the same faults. One mutex guards this
 * state and one condition variable serves both sides of a held open. The lock is not held while a
 * request is performed below or a fault is raised.
 */
#include "tests/support/FakeFileSystemHook.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <system_error>

namespace testsupport {

using platform::FileFunction;
using platform::FileRequest;

namespace {

std::string lastElement(const platform::ParsedPath* path) {
    if (!path || path->elements.empty()) return {};
    return path->elements.back();
}

HookEntry entryOf(FileFunction function, const FileRequest& request) {
    switch (function) {
        case FileFunction::Open:
            return HookEntry::Open;
        case FileFunction::Read:
            return HookEntry::Read;
        case FileFunction::Write:
            return HookEntry::Write;
        case FileFunction::Close:
            return request.flags == platform::kCloseFinal ? HookEntry::Release : HookEntry::Flush;
        case FileFunction::Truncate:
            return HookEntry::Truncate;
        case FileFunction::Seek:
            break;
    }
    // Seek has no entry of its own: it is logged as Open and meets the faults planted for Open.
    return HookEntry::Open;
}

}  // namespace

int raise(const HookFault& fault) {
    switch (fault.kind) {
        case FaultKind::Errno:
            return fault.error;
        case FaultKind::BadAlloc:
            throw std::bad_alloc();
        case FaultKind::RuntimeError:
            throw std::runtime_error("planted failure");
        case FaultKind::GenericSystemError:
            throw std::system_error(fault.error, std::generic_category(), "planted");
        case FaultKind::SystemCategoryError:
            throw std::system_error(fault.error, std::system_category(), "planted");
        case FaultKind::NonStandard:
            throw 42;
        case FaultKind::Overlong:
            break;
    }
    // Overlong raises nothing, because the request has to be performed before its length can be
    // changed; onRequest handles it without coming here.
    return 0;
}

void FakeFileSystemHook::plant(const std::string& fileName, HookFault fault) {
    std::lock_guard lock(m_mutex);
    m_faults[fileName].push_back(fault);
}

void FakeFileSystemHook::clearFaults() {
    std::lock_guard lock(m_mutex);
    m_faults.clear();
}

std::vector<HookCall> FakeFileSystemHook::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

bool FakeFileSystemHook::saw(HookEntry entry, const std::string& fileName) const {
    std::lock_guard lock(m_mutex);
    return std::any_of(m_calls.begin(), m_calls.end(),
                       [&](const HookCall& call) { return call.entry == entry && call.fileName == fileName; });
}

void FakeFileSystemHook::holdOpens(const std::string& prefix) {
    std::lock_guard lock(m_mutex);
    m_holdPrefix = prefix;
}

bool FakeFileSystemHook::waitUntilHeld(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    // The predicate is checked before waiting, so an open that is already held is not missed.
    return m_held.wait_for(lock, limit, [&] { return m_holding > 0; });
}

void FakeFileSystemHook::letGo() {
    std::lock_guard lock(m_mutex);
    m_holdPrefix.reset();
    // Held opens and waitUntilHeld share this condition variable, so all waiters are woken and
    // each checks its own predicate.
    m_held.notify_all();
}

// Logs the call even when no fault matches. The mutex is not recursive, so callers must have
// released it first.
std::optional<HookFault> FakeFileSystemHook::note(HookEntry entry, const std::string& fileName) const {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(HookCall{entry, fileName});
    const auto planted = m_faults.find(fileName);
    if (planted == m_faults.end()) return std::nullopt;
    // Faults are tried in planting order: the first one for an entry keeps answering until
    // clearFaults.
    for (const HookFault& fault : planted->second)
        if (fault.entry == entry) return fault;
    return std::nullopt;
}

int FakeFileSystemHook::onRequest(FileFunction function, std::uint8_t, FileRequest& request,
                                  platform::FileSystemBelow& below) {
    const HookEntry entry = entryOf(function, request);
    const std::string name = lastElement(request.parsedPath);
    const std::optional<HookFault> planted = note(entry, name);
    // These faults answer in place of the file system: nothing below is performed, and a throwing
    // kind leaves from raise.
    if (planted && planted->kind != FaultKind::Overlong) {
        const int error = raise(*planted);
        request.error = static_cast<std::uint16_t>(error);
        return error;
    }
    // Kept now because the layer below receives the request by reference and may change its
    // length.
    const std::uint32_t asked = request.length;
    const int result = below.perform(function, request);
    if (result == 0 && function == FileFunction::Open) {
        std::unique_lock lock(m_mutex);
        m_names[request.systemFileNumber] = name;
        // Searching back from position 0 can match only at the start: "slow" holds "slow.txt" but
        // not "a-slow.txt".
        if (m_holdPrefix && name.rfind(*m_holdPrefix, 0) == 0) {
            ++m_holding;
            m_held.notify_all();
            // Waiting releases the mutex, so other requests go on while this open is held.
            m_held.wait(lock, [&] { return !m_holdPrefix; });
            --m_holding;
        }
    }
    // Only Overlong gets this far with a fault: a read of 4096 bytes then reports 4097.
    if (result == 0 && planted) request.length = asked + 1;
    return result;
}

std::int64_t FakeFileSystemHook::presentedSize(const platform::SizeQuery& query, platform::HeaderSource&) {
    std::string name;
    if (query.systemFileNumber != 0) {
        std::lock_guard lock(m_mutex);
        const auto known = m_names.find(query.systemFileNumber);
        if (known != m_names.end()) name = known->second;
    } else {
        name = lastElement(query.parsedPath);
    }
    const HookEntry entry = query.systemFileNumber != 0 ? HookEntry::OpenSize : HookEntry::Size;
    // Only throwing faults show here; an errno value is dropped and the stored size is returned.
    if (const std::optional<HookFault> planted = note(entry, name)) (void)raise(*planted);
    return query.storedSize;
}

bool FakeFileSystemHook::isServed(std::uint32_t systemFileNumber) const {
    std::string name;
    {
        // The block ends the lock before note takes the same mutex.
        std::lock_guard lock(m_mutex);
        const auto known = m_names.find(systemFileNumber);
        if (known != m_names.end()) name = known->second;
    }
    if (const std::optional<HookFault> planted = note(HookEntry::IsServed, name)) (void)raise(*planted);
    return false;
}

}  // namespace testsupport
