// BrisoltBackend: wires the actions of the parts this build holds into the job runner.
#include <cstdio>
#include <unistd.h>

#include "backend/core/service.h"

int main(int argc, char** argv) {
    brisolt::Modes modes;
    int status = brisolt::backend_main(argc, argv, modes);
    std::fflush(nullptr);
    // Request and worker threads are not waited for: end the process without running static
    // destructors under their feet.
    ::_exit(status);
}
