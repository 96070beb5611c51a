// SPDX-License-Identifier: MIT
// dravix-batch: converts whole folders of ACM files into WAV files.
#include <exception>
#include <new>

#include "platform/error.h"
#include "platform/host.h"
#include "programs/dravix-batch/batch.h"

int main(int argc, char** argv) {
    try {
        dravix::platform::InitHost();
        return dravix::batch::RunBatch(dravix::platform::ProgramArguments(argc, argv));
    } catch (const std::bad_alloc&) {
        // Also before the batch starts: the arguments are copied into memory.
        dravix::batch::ReportFailure(dravix::kOutOfMemoryMessage);
    } catch (const std::exception& error) {
        dravix::batch::ReportFailure(error.what());
    }
    return dravix::batch::kExitSomeFailed;
}
