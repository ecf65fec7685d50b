#pragma once
// Reads a request body from a stream with a fixed buffer and a hard cap, without
// blocking the main loop.

#include <cstddef>
#include <functional>
#include <string>

#include "core/result.h"

typedef struct _GInputStream GInputStream;

namespace vel::shell {

struct Body {
  std::string bytes;  // at most the cap
  bool cut = false;   // the stream held more than the cap
};

// Reads `stream` asynchronously on the thread-default main context and calls `done`
// there once: with at most `cap` bytes, `cut` set when more followed, or with the
// read error. Holds its own reference to the stream until then.
void readCapped(GInputStream* stream, size_t cap, std::function<void(Result<Body>)> done);

}  // namespace vel::shell
