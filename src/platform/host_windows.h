// SPDX-License-Identifier: MIT
// The Windows host's handle transfers and error reading, for the programs
// that talk to Windows handles beside the platform layer (dravix-batch's
// host).
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

namespace dravix::platform {

// The count one ReadFile or WriteFile call is given: at most 1 GiB.
DWORD TransferSize(std::size_t count);

// Writes all bytes to a handle; a write that stores nothing is "Disk full".
void WriteAll(HANDLE handle, const void* buffer, std::size_t count);

// The message of a Windows error code: the system's codes 2 to 5 are the
// file-error table's, a full disk is "Disk full", and every other code
// (100 and 101 among them, which the system uses for semaphores) is
// "I/O error N" with its own number.
std::string WindowsErrorMessage(DWORD error);
[[noreturn]] void RaiseWindowsError(DWORD error);

}  // namespace dravix::platform
