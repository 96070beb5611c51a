// dravix-batch: converts whole folders of ACM files into WAV files.
#include "app/batch/batch.h"
#include "platform/host.h"

int main(int argc, char** argv) {
    dravix::platform::InitHost();
    return dravix::batch::RunBatch(dravix::platform::ProgramArguments(argc, argv));
}
