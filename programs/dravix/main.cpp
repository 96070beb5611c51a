// SPDX-License-Identifier: MIT
// dravix: converts one ACM file into a RIFF/WAVE file of 16-bit PCM.
#include <new>

#include "platform/error.h"
#include "platform/host.h"
#include "programs/dravix/front_end.h"

int main(int argc, char** argv) {
    dravix::platform::InitHost();
    try {
        return dravix::RunDravix(dravix::platform::ProgramArguments(argc, argv));
    } catch (const std::bad_alloc&) {
        // No memory for the arguments themselves: before the banner, so
        // only standard error can say it.
        dravix::platform::ReportToStandardError(dravix::kOutOfMemoryMessage);
        return dravix::kExitFailure;
    }
}
