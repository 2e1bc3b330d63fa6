#pragma once

// What the server gives up once its listeners are open, its limits set and
// its own descriptors made, before it accepts anyone: it can then open no
// file, start no program, make no socket and no process. It sets
// no-new-privileges; where the kernel has Landlock, it gives up the file
// system; and it installs a seccomp filter of the system calls it still
// makes, listed with who needs each in sandbox.cpp, checked against the
// architecture it was built for: open fails, and any other call it does not
// list ends the process (SIGSYS).

#include "serving_options.hpp"

struct sandbox_report {
    int landlock_abi = 0;   // the Landlock ABI the file system was given up under; 0: none
    bool loosened = false;  // for a sanitizer's runtime, in a test build
};

// Enters the sandbox, or tells what kept it from doing so.
start_problem enter_sandbox(sandbox_report& report);
