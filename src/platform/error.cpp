// SPDX-License-Identifier: MIT
#include "platform/error.h"

namespace dravix {

// Turns error codes into message texts and throws them; the other raisers all end in Raise, the
// one place here that throws.
void Raise(const std::string& message) { throw DravixError(message); }

std::string FileErrorMessage(int code) {
    switch (code) {
        case kErrFileNotFound:
            return "File not found";
        case kErrPathNotFound:
            // The POSIX host also gives this code for an empty file name.
            return "Invalid filename";
        case kErrTooManyOpenFiles:
            return "Too many open files";
        case kErrAccessDenied:
            return "File access denied";
        case kErrReadBeyondEnd:
            return "Read beyond end of file";
        case kErrDiskFull:
            return "Disk full";
        default:
            // Codes without a case keep their number: 6 gives "I/O error 6".
            return "I/O error " + std::to_string(code);
    }
}

void RaiseFileError(int code) { Raise(FileErrorMessage(code)); }

void RaiseHostError(int hostCode) { Raise("I/O error " + std::to_string(hostCode)); }

void RaiseOutOfMemory() { Raise(kOutOfMemoryMessage); }

}  // namespace dravix
