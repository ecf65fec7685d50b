/*
 * Parses process and load figures out of /proc text and converts times and ticks for reports. No
 * state is kept between calls, so the use over an interval is the difference of two readings.
 */
#include "proc_stats.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace bench {

double millisBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

Memory memoryOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  std::string line, key;
  while (std::getline(in, line)) {
    // "VmRSS:   1234 kB" splits into the key "VmRSS:" and 1234; the unit is left unread.
    std::istringstream fields(line);
    long value = 0;
    fields >> key >> value;
    if (key == "VmHWM:") m.hwm_ki_b = value;
    if (key == "VmRSS:") m.rss_ki_b = value;
    if (key == "Threads:") m.threads = value;
  }
  return m;
}

bool cpuTicksOf(pid_t pid, CpuTicks& out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields wanted follow its closing parenthesis.
  size_t close = all.rfind(')');
  // A space follows the parenthesis, so the fields start at close + 2; the size check keeps substr
  // from throwing on truncated text.
  if (close == std::string::npos || close + 2 > all.size()) return false;
  std::istringstream fields(all.substr(close + 2));
  std::string skip;
  // Skips fields 3 to 13, eleven words, so the next two read are 14 and 15, user and system time.
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  out = CpuTicks{};
  return static_cast<bool>(fields >> out.user >> out.system);
}

double ticksToSeconds(double ticks) {
  // At 100 ticks per second, 250 ticks give 2.5 s.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ticksToMs(double ticks) {
  return ticksToSeconds(ticks) * 1000.0;
}

}  // namespace bench
