#pragma once
// Readings of a running process from /proc, and small helpers for the reports.

#include <sys/types.h>

#include <chrono>
#include <string>

namespace bench {

using Clock = std::chrono::steady_clock;

double millisBetween(Clock::time_point a, Clock::time_point b);

// v with the given number of decimals.
std::string fixed(double v, int decimals);

// The 1, 5 and 15 minute load averages, space-separated.
std::string loadAverage();

struct Memory {
  long hwm_ki_b = 0;
  long rss_ki_b = 0;
  long threads = 0;
};

// From /proc/PID/status; zeros for a process that is gone.
Memory memoryOf(pid_t pid);

// CPU time of the whole process (every thread, ended ones included) in clock ticks,
// which is how the kernel counts them.
struct CpuTicks {
  long long user = 0;
  long long system = 0;
  long long total() const { return user + system; }
};

// From /proc/PID/stat; false when the process is gone.
bool cpuTicksOf(pid_t pid, CpuTicks& out);

// Clock ticks in milliseconds and in seconds.
double ticksToMs(double ticks);
double ticksToSeconds(double ticks);

}  // namespace bench
