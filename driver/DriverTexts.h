#pragma once
// The driver's messages, as the user sees them. Each text ends with four
// line-feed / carriage-return pairs, which belong to the text.

#include <string_view>

namespace driver::texts {

inline constexpr std::string_view kUnableToCreateLocker = "Unable to create Locker\n\r\n\r\n\r\n\r";
inline constexpr std::string_view kNotFunctioning = "KL.386 do not functioned.\n\r\n\r\n\r\n\r";
inline constexpr std::string_view kDifferentKey =
    "The file you are trying to access was encrypted with a different KEY. Access is now denied."
    "\n\r\n\r\n\r\n\r";
inline constexpr std::string_view kCannotCreateEncrypted =
    "Output error.Unable to create encripted file\n\r\n\r\n\r\n\r";
inline constexpr std::string_view kTableOverflow = "Overflow in PH \n\r\n\r\n\r\n\r";
inline constexpr std::string_view kReadPending = "Here read Pending\n\r\n\r\n\r\n\r";
inline constexpr std::string_view kWritePending = "Here Write Pending\n\r\n\r\n\r\n\r";
inline constexpr std::string_view kSeekError = "SEEK ERROR\n\r\n\r\n\r\n\r";
inline constexpr std::string_view kInvalidApplication =
    "Invalid application CRC.KL are stoped\n\r\n\r\n\r\n\r";

}  // namespace driver::texts
