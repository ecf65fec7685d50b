// One test picture through Magpie's gateway.

#include "magpie/sketch.h"

#include "core/crypto.h"
#include "core/json.h"
#include "core/text.h"
#include "magpie/app.h"
#include "magpie/last_line.h"
#include "magpie/messages.h"
#include "magpie/settings_edit.h"

#ifndef VEL_MAGPIE_TOKEN
#define VEL_MAGPIE_TOKEN "vellor"
#endif

namespace vel::magpie {

namespace {

// Magpie's gateway takes any bearer token from this computer; this one names us.
constexpr std::string_view kToken = VEL_MAGPIE_TOKEN;

constexpr bool sixLowerLetters(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}
static_assert(sixLowerLetters(kToken), "VEL_MAGPIE_TOKEN must be six lower-case letters");

// The members of the answer this program reads; anything that does not parse leaves
// them empty.
struct Answer {
  std::string model;
  std::string b64;
  std::string error;
};

std::string stringAt(const json::Value& v, const char* name) {
  if (!v.is_object()) return {};
  auto it = v.find(name);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Answer readAnswer(std::string_view body) {
  Answer a;
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return a;
  a.model = stringAt(*parsed, "model");
  if (auto data = parsed->find("data");
      data != parsed->end() && data->is_array() && !data->empty()) {
    a.b64 = stringAt(data->front(), "b64_json");
  }
  if (auto error = parsed->find("error"); error != parsed->end()) {
    a.error = stringAt(*error, "message");
  }
  return a;
}

}  // namespace

std::string sniffImage(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  if (b.size() >= 14 && b.starts_with("RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  return {};
}

std::string sketchRequest(const std::string& prompt) {
  return "{\"n\":1,\"prompt\":" + encodeString(prompt) + ",\"response_format\":\"b64_json\"}";
}

Result<engine::Picture> pictureFrom(int status, std::string_view body, bool truncated) {
  Answer a = truncated ? Answer{} : readAnswer(body);
  if (status != 200) {
    std::string why = lastLine(a.error.empty() ? body : std::string_view(a.error), "");
    // Magpie's own reason is kept beside the message; a bare status is not words.
    std::string said = why;
    if (why.empty()) why = format(msg::kGatewayStatus, status);
    return fail(Error::make<engine::Failure>(engine::Trouble::picture_refused,
                                             format(msg::kNotDrawn, why), said));
  }
  auto noPicture = [](const char* text) {
    return fail(Error::make<engine::Failure>(engine::Trouble::no_picture, text));
  };
  if (a.b64.empty()) return noPicture(msg::kNoPicture);
  auto bytes = core::base64Decode(a.b64);
  if (!bytes) return noPicture(msg::kPictureBroken);
  // What the answer says the picture is (its mime_type, the HTTP header) is not
  // looked at: only the bytes tell.
  std::string type = sniffImage(*bytes);
  if (type.empty()) return noPicture(msg::kNotAPicture);
  return engine::Picture{std::move(a.model), std::move(type), std::move(*bytes)};
}

Result<engine::Picture> App::Sketch(const Context& ctx, const std::string& prompt) {
  // 1. Magpie runs, and where it listens; the lock goes before the picture is drawn.
  int gatewayPort = 0;
  {
    auto held = TRY(mu_.acquire(ctx));
    TRY(prepare(ctx));
    gatewayPort = TRY(port());
  }
  // 2. The request, bounded only by the caller.
  core::HttpRequest request;
  request.method = "POST";
  request.url = format("http://127.0.0.1:%d/v1/images/generations", gatewayPort);
  request.headers = {{"Content-Type", "application/json"},
                     {"Authorization", "Bearer " + std::string(kToken)}};
  request.body = sketchRequest(prompt);
  core::HttpOptions options;
  options.redirects = core::Redirects::hand_back;
  options.max_body = kPictureAnswerLimit;
  options.proxies = core::Proxies::none;
  auto answer = client_->exchange(ctx, request, options);
  if (!answer) {
    if (Error e = ctx.err()) return fail(e);
    return fail(errNotRunning());
  }
  // 3. The picture.
  return pictureFrom(answer->status, answer->body, answer->truncated);
}

}  // namespace vel::magpie
