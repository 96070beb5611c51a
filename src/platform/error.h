// SPDX-License-Identifier: MIT
// The one error type of the program. Every failure travels upward as a
// DravixError carrying the text that the front end prints after "Error: ".
#pragma once

#include <stdexcept>
#include <string>

namespace dravix {

class DravixError : public std::runtime_error {
public:
    explicit DravixError(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] void Raise(const std::string& message);

// Message texts shared by several layers.
inline constexpr const char* kNotAcmMessage = "File does not appear to be a valid ACM file";
inline constexpr const char* kOutOfMemoryMessage = "Out of memory";
inline constexpr const char* kSameFileMessage = "The output file would replace the input file";
inline constexpr const char* kSampleCountTooLargeMessage =
    "Sample count too large (the sound must hold fewer than 1073741824 samples)";

// File-error codes of the original platform, and 100/101 for short transfers.
inline constexpr int kErrFileNotFound = 2;
inline constexpr int kErrPathNotFound = 3;
inline constexpr int kErrTooManyOpenFiles = 4;
inline constexpr int kErrAccessDenied = 5;
inline constexpr int kErrReadBeyondEnd = 100;
inline constexpr int kErrDiskFull = 101;

// The message for a file-error code: "File not found", ..., "I/O error %d".
std::string FileErrorMessage(int code);

// Raises the error whose message belongs to the file-error code.
[[noreturn]] void RaiseFileError(int code);

// Raises "I/O error N" for a host system's error code that the table above
// has no entry for. The host's numbers overlap the table's (EIO is 5 on
// Linux, the table's "File access denied"), so they never go through it.
[[noreturn]] void RaiseHostError(int hostCode);

// Raises "Out of memory".
[[noreturn]] void RaiseOutOfMemory();

}  // namespace dravix
