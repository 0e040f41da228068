// Runs one program and reports what it cost, for the benchmark driver:
//   measure_child STDIN_FILE STDOUT_FILE PROGRAM [ARGS...]
// prints "wall_ns user_us sys_us max_rss_kib minor_faults exit_status" on one line. Standard
// error of the program is discarded; the environment is passed on unchanged.
//
// The driver is a Python process of some 16 MiB, and Linux carries the resident set of the
// process that forks over into the child's peak (ru_maxrss survives execve). Spawning from this
// small program keeps that floor well under a mebibyte, the same for every program measured.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

extern char** environ;

namespace {

long long Nanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

long long Microseconds(const timeval& t) {
  return static_cast<long long>(t.tv_sec) * 1000000LL + t.tv_usec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: measure_child STDIN_FILE STDOUT_FILE PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  const int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (in < 0 || out < 0 || null < 0) {
    std::perror("measure_child: open");
    return 2;
  }
  const long long start = Nanoseconds();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("measure_child: fork");
    return 2;
  }
  if (pid == 0) {
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(null, 2) < 0) _exit(127);
    execve(argv[3], argv + 3, environ);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) {
    std::perror("measure_child: wait4");
    return 2;
  }
  const long long wall = Nanoseconds() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%lld %lld %lld %ld %ld %d\n", wall, Microseconds(usage.ru_utime),
              Microseconds(usage.ru_stime), usage.ru_maxrss, usage.ru_minflt, code);
  return 0;
}
