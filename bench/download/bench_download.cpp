// Download and verify throughput over loopback, against sha256sum on the same file in
// the same run, and the downloader's peak memory.
//
//   build/bench_download [--size-mib N] [--dir DIR]
//
// A file of N MiB (default 1024) is written to DIR (default $TMPDIR or /tmp), hashed
// by sha256sum (best of two, so both sides read a warm page cache), then served by a
// child process over 127.0.0.1 and fetched with download::Fetch, which writes it to a
// new file while taking its size and SHA-256. The report gives both rates, their ratio
// and the peak resident memory of this process before and after the download.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include <httplib.h>

#include "download/fetch.h"
#include "proc_stats.h"

namespace {

using bench::Clock;

std::string runSha256sum(const std::string& path, double& seconds) {
  double best = 1e18;
  std::string sum;
  for (int i = 0; i < 2; ++i) {
    auto start = Clock::now();
    std::string cmd = "sha256sum '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "";
    char buf[256] = {};
    if (!fgets(buf, sizeof buf, p)) buf[0] = 0;
    pclose(p);
    best = std::min(best, bench::millisBetween(start, Clock::now()) / 1000);
    sum = std::string(buf).substr(0, 64);
  }
  seconds = best;
  return sum;
}

bool writeFile(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::mt19937_64 rng(42);
  std::string block(1 << 20, '\0');
  for (int64_t left = size; left > 0;) {
    for (size_t i = 0; i + 8 <= block.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&block[i], &v, 8);
    }
    size_t n = size_t(std::min<int64_t>(left, int64_t(block.size())));
    if (::write(fd, block.data(), n) != ssize_t(n)) return false;
    left -= int64_t(n);
  }
  return ::close(fd) == 0;
}

// Serves `path` at /file until killed; prints nothing. Runs in a child process so the
// parent's memory is the downloader's alone.
[[noreturn]] void serve(const std::string& path, int64_t size, int ready) {
  httplib::Server http;
  http.Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size_t(size), "application/octet-stream",
                             [&path](size_t offset, size_t length, httplib::DataSink& sink) {
                               static thread_local std::string buf(1 << 20, '\0');
                               int fd = ::open(path.c_str(), O_RDONLY);
                               if (fd < 0) return false;
                               ssize_t n = ::pread(fd, buf.data(), std::min(length, buf.size()),
                                                   off_t(offset));
                               ::close(fd);
                               return n > 0 && sink.write(buf.data(), size_t(n));
                             });
  });
  int port = http.bind_to_any_port("127.0.0.1");
  if (::write(ready, &port, sizeof port) != sizeof port) _exit(1);
  ::close(ready);
  http.listen_after_bind();
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = 1024;
  std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--size-mib") mib = std::stoll(argv[i + 1]);
    if (std::string(argv[i]) == "--dir") dir = argv[i + 1];
  }
  const int64_t size = mib << 20;
  std::string work = dir + "/vel-bench-download-XXXXXX";
  if (!mkdtemp(work.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  struct Cleanup {
    std::string path;
    ~Cleanup() { std::filesystem::remove_all(path); }
  } cleanup{work};
  std::string source = work + "/source.bin";
  if (!writeFile(source, size)) {
    std::fprintf(stderr, "cannot write %s\n", source.c_str());
    return 1;
  }

  double sumSeconds = 0;
  std::string sum = runSha256sum(source, sumSeconds);
  if (sum.size() != 64) {
    std::fprintf(stderr, "sha256sum failed\n");
    return 1;
  }

  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    serve(source, size, pipeFds[1]);
  }
  ::close(pipeFds[1]);
  int port = 0;
  if (::read(pipeFds[0], &port, sizeof port) != sizeof port || port <= 0) return 1;
  ::close(pipeFds[0]);

  long before = bench::memoryOf(::getpid()).hwm_ki_b;
  vel::download::Tracker tracker;
  vel::download::File file{"http://127.0.0.1:" + std::to_string(port) + "/file", size,
                           vel::download::Algo::sha256, sum};
  auto start = Clock::now();
  auto got = vel::download::Fetch(vel::Context(), file.url, file, work + "/apps", tracker);
  double fetchSeconds = bench::millisBetween(start, Clock::now()) / 1000;
  long after = bench::memoryOf(::getpid()).hwm_ki_b;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  if (!got) {
    std::fprintf(stderr, "download failed: %s\n", got.error().message().c_str());
    return 1;
  }

  double mibs = double(mib);
  std::printf("file                   %lld MiB\n", static_cast<long long>(mib));
  std::printf("sha256sum              %s s  (%s MiB/s)\n", bench::fixed(sumSeconds, 3).c_str(),
              bench::fixed(mibs / sumSeconds, 0).c_str());
  std::printf("download + verify      %s s  (%s MiB/s)\n", bench::fixed(fetchSeconds, 3).c_str(),
              bench::fixed(mibs / fetchSeconds, 0).c_str());
  std::printf("throughput ratio       %s (download+verify / sha256sum)\n",
              bench::fixed(sumSeconds / fetchSeconds, 2).c_str());
  std::printf("peak RSS               %ld KiB before, %ld KiB after the download\n", before, after);
  std::printf("load average           %s\n", bench::loadAverage().c_str());
  return 0;
}
