// SPDX-License-Identifier: MIT
// AddressSanitizer's settings for the fuzz targets. Its quarantine (the
// freed blocks it keeps poisoned before they are handed out again) is cut
// from 256 MB to 16 MB: each input frees its 64 KB read buffers and 128 KB
// amplitude table, and with the large quarantine every allocation took
// fresh pages, so page faults took half of the run time. 16 MB still holds
// the blocks of dozens of inputs, so a block used after it is freed within
// one input is still caught.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
