/*
 * Streams one HTTP body into a hidden temporary file while hashing and counting it, and gives out
 * the path only after status, size and checksum have passed. Fetch drives it all: each chunk goes
 * through the client's sink to TempFile, Hasher and Counter, and the Counter in turn kicks the
 * Watchdog. The Watchdog runs on its own thread and can end the transfer only by cancelling the
 * derived context. Failures return early and rely on TempFile's destructor for cleanup. Fetch
 * moves the tracker up to `installing`; finishing or failing the progress is left to its caller.
 */
#include "download/fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <cerrno>

#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"
#include "core/url.h"
#include "download/messages.h"

namespace vel::download {
namespace {

// Downloads without a promised size read at most this much.
constexpr uint64_t kMaxUnknownSize = uint64_t{2} << 30;

// The digest taken while the body streams in.
class Hasher {
 public:
  // A constructor cannot return an error, so a failed set-up is kept in ok_ and comes out of the
  // first update() or text().
  explicit Hasher(Algo algo) : ctx_(EVP_MD_CTX_new()), algo_(algo) {
    ok_ = ctx_ &&
          EVP_DigestInit_ex(ctx_, algo == Algo::sha256 ? EVP_sha256() : EVP_sha512(), nullptr) == 1;
  }
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  Error update(std::string_view chunk) {
    if (!ok_ || EVP_DigestUpdate(ctx_, chunk.data(), chunk.size()) != 1) {
      // The failure sticks: once a chunk is missing from the digest, text() must not give a
      // checksum for the rest.
      ok_ = false;
      return err("checksum failed");
    }
    return {};
  }
  // The checksum in the feed's notation: hex for sha256, Base64 for sha512.
  Result<std::string> text() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Finalising ends the context, so text() is called once, after the last update().
    if (!ok_ || EVP_DigestFinal_ex(ctx_, digest, &len) != 1) return fail(err("checksum failed"));
    std::string_view bytes(reinterpret_cast<const char*>(digest), len);
    return algo_ == Algo::sha256 ? core::hexEncode(bytes) : core::base64Encode(bytes);
  }

 private:
  EVP_MD_CTX* ctx_;
  Algo algo_;
  bool ok_ = false;
};

// The temporary download: closed and deleted on every way out unless kept.
class TempFile {
 public:
  static Result<TempFile> create(const std::string& folder) {
    std::string pattern = core::joinPath(folder, ".download-XXXXXX");
    // mkstemp fills in the X's within `pattern` itself, so afterwards it holds the real file name
    // that the object must delete.
    int fd = mkstemp(pattern.data());
    if (fd < 0) return fail(core::sysError("create", pattern, errno));
    return TempFile(fd, pattern);
  }
  // The source gives up its descriptor as -1, otherwise its destructor would close the file under
  // the new owner.
  TempFile(TempFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Error write(std::string_view chunk) {
    while (!chunk.empty()) {
      // write() may take only part of the chunk: if 60 of 100 bytes go out, the loop comes round
      // again with the remaining 40. An interrupted call wrote nothing and is repeated.
      ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::sysError("write", path_, errno);
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  // Closes the file and hands its path over; a failed close deletes it.
  Result<std::string> keep() {
    // The descriptor is given up before closing, so the destructor cannot close it a second time.
    // path_ is cleared only after a successful close; until then the destructor still deletes the
    // file.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail(core::sysError("close", path_, errno));
    return std::exchange(path_, std::string());
  }

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

bool validSource(const std::string& from) {
  auto u = core::parseUrl(from);
  return u && (u->scheme == "https" || u->scheme == "http") && !u->hostname().empty();
}

bool loopbackHttp(const core::Url& u) {
  return u.scheme == "http" && core::isLoopbackHost(u.hostname());
}

}  // namespace

// The cheap checks come first: a missing checksum, a non-regular file or a different known size
// answers false without reading the content. With a size of 0 or less the checksum alone decides.
bool fileMatches(const std::string& path, const File& file) {
  struct stat st {};
  if (!file.algo || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (file.size > 0 && st.st_size != file.size) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Hasher hasher(*file.algo);
  std::string buf(1 << 20, '\0');
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero is the end of the file; a negative count is a read error, and a partly read file must
      // not be compared.
      ok = n == 0;
      break;
    }
    if (hasher.update(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (!ok) return false;
  auto sum = hasher.text();
  return sum && *sum == file.sum;
}

std::string redirectTarget(const std::string& from, const core::HttpResponse& answer) {
  switch (answer.status) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      break;
    default:
      return {};
  }
  auto location = core::headerValue(answer.headers, "Location");
  if (!location) return {};
  auto to = core::parseUrl(*location);
  // A relative Location has no host and is not followed, nor is an address carrying user
  // information.
  if (!to || to->hostname().empty() || to->has_user) return {};
  if (to->scheme == "https") return *location;
  auto origin = core::parseUrl(from);
  // Plain http is accepted only between loopback addresses, so an https download can never be led
  // down to http.
  if (origin && loopbackHttp(*origin) && loopbackHttp(*to)) return *location;
  return {};
}

const Error& errStalled() {
  static const Error e = err("stalled");
  return e;
}

// last_ is set by calling now_, which works because now_ is declared before it in the class; `now`
// must therefore not be empty. Starting from the current time also means that the first report
// waits a full interval.
Counter::Counter(Tracker& tracker, core::Clock::duration every, std::function<void()> alive,
                 Now now)
    : tracker_(tracker),
      every_(every),
      alive_(std::move(alive)),
      now_(std::move(now)),
      last_(now_()) {}

void Counter::add(size_t n) {
  if (n == 0) return;
  n_ += static_cast<int64_t>(n);
  if (alive_) alive_();
  core::Clock::time_point t = now_();
  // With an interval of 250 ms, a chunk exactly 250 ms after the last report is counted but not
  // reported; one at 251 ms is. Bytes after the last report stay unreported here, so Fetch sets
  // the final count itself.
  if (t - last_ > every_) {
    last_ = t;
    int64_t done = n_;
    tracker_.Set([done](Progress& p) { p.done = done; });
  }
}

Watchdog::Watchdog(core::Clock::duration after, std::function<void()> fire)
    : after_(after), fire_(std::move(fire)), deadline_(core::Clock::now() + after) {
  // Started in the body, once all the members that run() reads are initialised.
  thread_ = std::thread([this] { run(); });
}

Watchdog::~Watchdog() {
  stop();
}

void Watchdog::kick() {
  std::lock_guard l(mu_);
  // No notification is needed. With 45 s allowed and a kick at 10 s, the thread still wakes at 45
  // s, finds the deadline at 55 s and waits again.
  deadline_ = core::Clock::now() + after_;
}

void Watchdog::stop() {
  {
    std::lock_guard l(mu_);
    // Set under the lock, so run() cannot miss the notification between testing the flag and
    // starting to wait.
    stopped_ = true;
  }
  cv_.notify_all();
  // After the join `fire_` can no longer run. The joinable test allows a second call, as when
  // Fetch stops the watchdog and its destructor does so again. `fire_` itself must not call
  // stop(), since the thread would be joining itself.
  if (thread_.joinable()) thread_.join();
}

void Watchdog::run() {
  std::unique_lock l(mu_);
  while (!stopped_) {
    if (core::Clock::now() >= deadline_) {
      // `fire_` runs without the lock, so a kick() or stop() from another thread is not blocked on
      // mu_ meanwhile. Returning afterwards keeps it to one call.
      l.unlock();
      fire_();
      return;
    }
    // A kick only moves the deadline later, so waking at the old one and looking
    // again is enough.
    cv_.wait_until(l, deadline_);
  }
}

Result<std::string> Fetch(const Context& ctx, const std::string& from, const File& file,
                          const std::string& folder, Tracker& tracker,
                          const Downloader& downloader) {
  // 1-2. Nothing is fetched that could not be verified, or from nowhere.
  if (!file.algo || file.sum.empty()) {
    return fail(withReason(FailReason::no_checksum, err(msg::kNoChecksum)));
  }
  if (!validSource(from)) return fail(err(msg::kBadAddress));

  // 3. The temporary file lives in the target folder, so the caller's final rename
  // never crosses file systems.
  if (Error e = core::makeDirs(folder, 0755)) {
    return fail(withReason(FailReason::not_writable, wrap(msg::kFolderNotWritable, e)));
  }
  auto temp = TempFile::create(folder);
  if (!temp) {
    return fail(withReason(FailReason::not_writable, wrap(msg::kFolderNotWritable, temp.error())));
  }

  // 4.
  tracker.Set([&](Progress& p) {
    p.state = State::downloading;
    p.total = file.size > 0 ? file.size : 0;
    p.done = 0;
  });

  // 5. The watchdog cancels the transfer with its own cause when no data came for
  // stall_after; every write below pushes it back.
  auto [dctx, cancel] = core::withCancelCause(ctx);
  // Only body bytes push the deadline back, so connecting and all redirect hops share one
  // stall_after until the first chunk arrives.
  Watchdog watchdog(downloader.stall_after, [cancel = cancel] { cancel(errStalled()); });

  // 6. Why a transfer ended early, in the user's words.
  auto worded = [&, &dctx = dctx](const char* pattern, const Error& e) -> Error {
    // The context is asked first, because a cancelled transfer also comes back as a client error;
    // the cause tells a stall from a cancellation by the caller.
    if (Error why = dctx.err()) {
      if (why.is(errStalled())) {
        auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(downloader.stall_after).count();
        return withReason(FailReason::stalled, errorf(msg::kStalled, seconds));
      }
      return withReason(FailReason::cancelled, err(msg::kCancelled));
    }
    return wrap(pattern, e);
  };

  // 7-9. One pass: file, checksum and counter take every chunk as it comes.
  Hasher hasher(*file.algo);
  Counter counter(
      tracker, downloader.report_every, [&watchdog] { watchdog.kick(); },
      downloader.now ? downloader.now : Now(core::Clock::now));
  core::HttpOptions options;
  options.redirects = core::Redirects::refuse;
  options.proxies = core::Proxies::none;
  // The extra byte lets a slightly long body reach the size check: for a promised 1000 bytes the
  // limit is 1001, and a body of 1001 is reported as the wrong size.
  options.max_body = file.size > 0 ? static_cast<uint64_t>(file.size) + 1 : kMaxUnknownSize;
  // 8. Without a promised size the announced length is the best guess for the bar.
  bool totalKnown = file.size > 0;
  options.progress = [&](uint64_t, int64_t announced) {
    if (totalKnown || announced <= 0) return;
    totalKnown = true;
    tracker.Set([announced](Progress& p) { p.total = announced; });
  };
  options.sink = [&](std::string_view chunk) -> Error {
    // Bytes are counted only once they are both stored and hashed, so the count never runs ahead
    // of the file.
    if (Error e = temp->write(chunk)) return e;
    if (Error e = hasher.update(chunk)) return e;
    counter.add(chunk.size());
    return {};
  };
  core::HttpRequest request;
  request.url = from;
  std::shared_ptr<core::HttpClient> client =
      downloader.client ? downloader.client : core::defaultHttpClient();
  // Redirect answers never reach the sink (it takes 2xx bodies only), so the file,
  // the checksum and the counter see the final answer's body alone.
  Result<core::HttpResponse> answer;
  for (int hops = 0;; ++hops) {
    // With max_redirects at 2, requests 0 and 1 may hand a redirect back and request 2 refuses it,
    // giving three requests at most. With 0 the first request already refuses.
    options.redirects =
        hops < downloader.max_redirects ? core::Redirects::hand_back : core::Redirects::refuse;
    answer = client->exchange(dctx, request, options);
    if (!answer || hops >= downloader.max_redirects) break;
    std::string next = redirectTarget(request.url, *answer);
    // Empty means either the final answer or a redirect that may not be followed; the latter then
    // fails the status check below.
    if (next.empty()) break;
    request.url = next;
  }
  // Stopped before the result is judged, so a late stall cannot cancel the context while the error
  // is being worded.
  watchdog.stop();
  if (!answer) {
    const auto* h = answer.error().as<core::HttpError>();
    bool begun = counter.count() > 0 || (h && h->status() == 200);
    return fail(worded(begun ? msg::kCopyFailed : msg::kRequestFailed, answer.error()));
  }
  // Other 2xx answers fail too, even though the sink may have taken their bodies; a 206, for
  // instance, would be only part of the file.
  if (answer->status != 200) {
    return fail(withReason(FailReason::bad_status, errorf(msg::kBadStatus, answer->status)));
  }
  if (!totalKnown && answer->content_length > 0) {
    int64_t announced = answer->content_length;
    tracker.Set([announced](Progress& p) { p.total = announced; });
  }

  // 10.
  int64_t count = counter.count();
  // Checked before the checksum, so a truncated body is reported as a wrong size rather than a
  // wrong sum.
  if (file.size > 0 && count != file.size) {
    return fail(withReason(FailReason::wrong_size, errorf(msg::kWrongSize, count, file.size)));
  }

  // 11-12.
  tracker.Set([count](Progress& p) {
    p.state = State::verifying;
    p.done = count;
  });
  std::string sum = TRY(hasher.text());
  // The texts are compared exactly, so the feed's sum must use the same letter case and encoding
  // as Hasher::text().
  if (sum != file.sum) {
    return fail(withReason(FailReason::wrong_sum,
                           err(from == file.url ? msg::kWrongSum : msg::kWrongSumMirror)));
  }

  // 13.
  std::string path = TRY(temp->keep());
  tracker.Set([](Progress& p) { p.state = State::installing; });
  return path;
}

}  // namespace vel::download
