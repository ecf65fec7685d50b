/*
 * Collects a stream into memory up to a cap, one asynchronous read at a time. A heap-allocated
 * Reader carries the state between main loop turns: next() starts a read, and onRead() either
 * stores the bytes and calls next() again or ends in finish(). The Reader owns itself, so finish()
 * must be the last thing done with it.
 */
#include "shell/body.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.h"

namespace vel::shell {

namespace {

struct Reader {
  GInputStream* stream;
  size_t cap;
  std::function<void(Result<Body>)> done;
  Body body;
  std::array<char, 16384> buffer;

  ~Reader() { g_object_unref(stream); }

  // Asks for no more than still fits under the cap; once full, for one byte, which
  // tells "exactly the cap" from "more than the cap".
  void next() {
    size_t room = cap - body.bytes.size();
    size_t want = room == 0 ? 1 : std::min(room, buffer.size());
    g_input_stream_read_async(stream, buffer.data(), want, G_PRIORITY_DEFAULT, nullptr,
                              &Reader::onRead, this);
  }

  static void onRead(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Reader*>(data);
    GError* error = nullptr;
    gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
    if (n < 0) {
      Error e = errorf("read request body: %s", error->message);
      g_error_free(error);
      self->finish(fail(e));
      return;
    }
    if (n == 0) {
      self->finish(std::move(self->body));
      return;
    }
    // The body was full before this read, so the byte that arrived was the probe. With a cap of 4
    // and a 5-byte stream, the fifth byte sets `cut` and is dropped.
    if (self->body.bytes.size() == self->cap) {
      self->body.cut = true;
      self->finish(std::move(self->body));
      return;
    }
    self->body.bytes.append(self->buffer.data(), static_cast<size_t>(n));
    self->next();
  }

  void finish(Result<Body> result) {
    // Moved out first, since `delete this` destroys `done`; `result` is a parameter and outlives
    // the Reader.
    auto callback = std::move(done);
    delete this;
    callback(std::move(result));
  }
};

}  // namespace

void readCapped(GInputStream* stream, size_t cap, std::function<void(Result<Body>)> done) {
  auto* reader = new Reader{G_INPUT_STREAM(g_object_ref(stream)), cap, std::move(done), {}, {}};
  reader->next();
}

}  // namespace vel::shell
