#pragma once

// What the server gives up once its listeners are open and its own
// descriptors made (pennonryd(8) tells it): no-new-privileges, the file
// system where the kernel has Landlock, and every system call but those
// sandbox_calls.hpp lists, in a filter checked against its architecture.

#include "serving_options.hpp"

struct sandbox_report {
    int landlock_abi = 0;   // the Landlock ABI the file system was given up under; 0: none
    bool loosened = false;  // for a sanitizer's runtime, in a test build
};

// Enters the sandbox, or tells what kept it from doing so.
start_problem enter_sandbox(sandbox_report& report);
