// Cherry Studio's release feed (latest-linux.yml and its kin), read from the network.

#include "check.h"
#include "cherry/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = vel::fuzz::text(data, size);
  auto m = vel::cherry::parseManifest(in);
  if (!m) return 0;
  FUZZ_CHECK(!m->version.empty(), in);
  FUZZ_CHECK(!m->files.empty(), in);
  FUZZ_CHECK(m->version.find('\n') == std::string::npos, m->version);
  for (const auto& f : m->files) {
    FUZZ_CHECK(f.size >= 0, f.url);
    FUZZ_CHECK(f.url.find('\n') == std::string::npos, f.url);
  }
  // Only a bare file name is ever picked: the download's address is built from it.
  for (std::string_view suffix : {".AppImage", ".deb", "-arm64.dmg", ".zip", ""}) {
    if (const auto* f = vel::cherry::pickFile(*m, suffix)) {
      FUZZ_CHECK(f->url.find('/') == std::string::npos, f->url);
      FUZZ_CHECK(f->url.ends_with(suffix), f->url);
    }
  }
  return 0;
}
