// The data directory's records as the disk holds them: whatever a crash, another
// program or a hand edit left in a file. A record that reads is one JSON value of
// bounded size; written back it reads the same; a file that does not read is left
// exactly as it was.
//
// Input: one byte choosing the record, then the file's bytes.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/keys.h"
#include "app/wallet.h"
#include "check.h"
#include "core/files.h"
#include "core/json.h"
#include "localstate/store.h"
#include "platform/tokens.h"

namespace {

namespace json = vel::core::json;

struct Fixture {
  std::string dir;
  std::optional<vel::localstate::Store> store;
  Fixture() {
    char tmpl[] = "/tmp/vel-fuzz-store-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    auto s = vel::localstate::Store::Open(dir);
    if (!s) std::abort();
    store.emplace(std::move(*s));
  }
  ~Fixture() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string readAll(const std::string& path) {
  auto text = vel::core::readFileLimited(path, 4 * vel::localstate::kMaxRecordBytes);
  return text ? *text : std::string("<unreadable>");
}

void put(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

template <class T>
void check(std::string_view bytes) {
  Fixture& f = fixture();
  const std::string name = "record.json";
  const std::string path = f.dir + "/" + name;
  put(path, bytes);
  T value{};
  vel::Error e = f.store->Read(name, value);
  if (e) {
    FUZZ_CHECK(readAll(path) == bytes, e.message());
    return;
  }
  FUZZ_CHECK(bytes.size() <= vel::localstate::kMaxRecordBytes, "read past the size limit");
  FUZZ_CHECK(json::parse(bytes).has_value(), "read more or less than one value");
  FUZZ_CHECK(!f.store->Write(name, value), "write back failed");
  T again{};
  FUZZ_CHECK(!f.store->Read(name, again), readAll(path));
  FUZZ_CHECK(json::encode(again) == json::encode(value), readAll(path));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes = vel::fuzz::text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      check<vel::app::KeyJournal>(bytes);
      break;
    case 1:
      check<vel::app::ModelChoice>(bytes);
      break;
    case 2:
      check<vel::app::PaymentJournal>(bytes);
      break;
    case 3:
      check<vel::platform::Payment>(bytes);
      break;
    default:
      check<vel::platform::Tokens>(bytes);
      break;
  }
  return 0;
}
