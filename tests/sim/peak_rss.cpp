// peak_rss FILE PROGRAM ARGS...: runs PROGRAM and writes its peak resident set size (KiB) to
// FILE; exits with its exit code (125 when it cannot be run). A small process between a test
// and the program it measures: a child started from a large process is charged that process's
// resident pages until it executes its program, so the test's own figure would be its own.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: peak_rss FILE PROGRAM ARGS...\n", stderr);
        return 125;
    }
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) {
        std::perror(argv[2]);
        return 125;
    }
    int status = 0;
    rusage ru{};
    if (::wait4(pid, &status, 0, &ru) != pid) {
        return 125;
    }
    std::FILE* f = std::fopen(argv[1], "w");
    if (f == nullptr || std::fprintf(f, "%ld\n", ru.ru_maxrss) < 0 || std::fclose(f) != 0) {
        return 125;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}
