// Runs a command several times with standard input from a file and standard
// output to /dev/null, and prints the best wall time in milliseconds and the
// largest peak resident memory in KiB.
//
// Built static and small on purpose: a child's peak memory includes the
// private pages it held as a copy of its parent before exec, so the parent
// must weigh next to nothing for the figure to be the command's own.
//
// usage: measure RUNS INPUT_FILE COMMAND [ARGUMENT...]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

double now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        static_cast<void>(std::fputs("usage: measure RUNS INPUT_FILE COMMAND [ARGUMENT...]\n", stderr));
        return 2;
    }
    char* end = nullptr;
    const long runs = std::strtol(argv[1], &end, 10);
    if (*end != '\0' || runs < 1) {
        static_cast<void>(std::fputs("measure: RUNS must be a positive number\n", stderr));
        return 2;
    }
    double best_ms = 1e300;
    long peak_kib = 0;
    for (long run = 0; run < runs; ++run) {
        const int input = open(argv[2], O_RDONLY | O_CLOEXEC);
        const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (input < 0 || sink < 0) {
            std::perror("measure");
            return 1;
        }
        const double start = now_ms();
        const pid_t child = fork();
        if (child == 0) {
            dup2(input, STDIN_FILENO);
            dup2(sink, STDOUT_FILENO);
            execvp(argv[3], argv + 3);
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        wait4(child, &status, 0, &usage);
        const double elapsed = now_ms() - start;
        close(input);
        close(sink);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            static_cast<void>(std::fprintf(stderr, "measure: %s did not exit with 0\n", argv[3]));
            return 1;
        }
        best_ms = std::min(best_ms, elapsed);
        peak_kib = std::max(peak_kib, usage.ru_maxrss);
    }
    std::printf("%.1f %ld\n", best_ms, peak_kib);
    return 0;
}
