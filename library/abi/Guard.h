#pragma once
// The one guard every C entry point of libkorveld.so runs its body in: no
// exception, std::bad_alloc included, crosses into the C caller; it becomes
// the entry point's failure result.

#include <cstdint>

namespace korveld::abi {

template <typename Result, typename Body>
Result guarded(Result failure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

// For an entry point without a result: a failure is swallowed.
template <typename Body>
void guardedVoid(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace korveld::abi
