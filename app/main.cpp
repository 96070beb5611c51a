// dravix: converts one ACM file into a RIFF/WAVE file of 16-bit PCM.
#include "app/front_end.h"
#include "platform/host.h"

int main(int argc, char** argv) {
    dravix::platform::InitHost();
    return dravix::RunDravix(dravix::platform::ProgramArguments(argc, argv));
}
