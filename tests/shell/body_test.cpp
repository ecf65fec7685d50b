/*
 * Feeds memory streams of known bytes to readCapped and checks what its callback receives: the
 * kept bytes and the cut flag, or an error. A test builds a stream, readAll starts the read, and
 * pumpUntil runs the loop until the callback has filled the result. The stream passes from
 * streamOf to readAll, which drops the caller's reference.
 */
#include "shell/body.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <optional>

#include "app/bridge.h"
#include "shell/pump.h"

namespace vel::shell {
namespace {

using testing::pumpUntil;

// One byte above the bridge's limit, so a body just over that limit is still kept whole and its
// length shows it is too long.
constexpr size_t kCap = app::kMaxBody + 1;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // Letters repeat every 26 bytes, and the small piece sizes used below are not multiples of 26,
  // so a lost or repeated piece shifts the pattern and fails the comparison.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// A memory stream fed in `chunk`-sized pieces, so reads end at odd places.
GInputStream* streamOf(const std::string& data, size_t chunk) {
  GInputStream* stream = g_memory_input_stream_new();
  // Empty data adds no piece, so the stream is at its end from the start.
  for (size_t at = 0; at < data.size(); at += chunk) {
    std::string piece = data.substr(at, chunk);
    GBytes* bytes = g_bytes_new(piece.data(), piece.size());
    g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream), bytes);
    g_bytes_unref(bytes);
  }
  return stream;
}

Result<Body> readAll(GInputStream* stream, size_t cap) {
  std::optional<Result<Body>> got;
  readCapped(stream, cap, [&](Result<Body> body) { got = std::move(body); });
  g_object_unref(stream);  // the reader keeps its own reference
  EXPECT_TRUE(pumpUntil([&] { return got.has_value(); }));
  return got ? std::move(*got) : fail(err("no answer"));
}

TEST(ReadCapped, KeepsAtMostTheCapAndTellsWhetherMoreFollowed) {
  struct Case {
    const char* name;
    size_t size;
    size_t chunk;
    bool cut;
  };
  const Case cases[] = {
      {"empty", 0, 1, false},
      {"small", 57, 1000, false},
      {"exactly the bridge's limit", app::kMaxBody, 4096, false},
      {"exactly the cap", kCap, 7000, false},
      {"one byte over the cap", kCap + 1, 5000, true},
      {"far larger, one piece", 5 * kCap, 5 * kCap, true},
      {"far larger, small pieces", 3 * kCap, 333, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = pattern(c.size);
    auto body = readAll(streamOf(data, c.chunk), kCap);
    ASSERT_TRUE(body) << body.error().message();
    // substr stops at the end of the data, so one expectation serves both short and overlong
    // bodies: kCap + 1 bytes must come back as the first kCap with cut set.
    EXPECT_EQ(body->bytes, data.substr(0, kCap));
    EXPECT_EQ(body->cut, c.cut);
  }
}

TEST(ReadCapped, ReportsAFailingStream) {
  // Bytes that are not gzip make the decompressing stream fail its read.
  GInputStream* garbage = streamOf("this is not gzip at all", 100);
  GZlibDecompressor* gunzip = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP);
  GInputStream* failing = g_converter_input_stream_new(garbage, G_CONVERTER(gunzip));
  // The converter stream holds its own references to both objects, so failing alone keeps them
  // alive.
  g_object_unref(garbage);
  g_object_unref(gunzip);
  auto body = readAll(failing, kCap);
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().message().find("read request body"), std::string::npos);
}

}  // namespace
}  // namespace vel::shell
