#pragma once
// The test picture: what is sent to the gateway's image route, and how its answer
// becomes a picture. The picture's type comes from its own first bytes, never from
// what the answer says about it: the page shows it as a data URL.

#include <string>
#include <string_view>

#include "core/result.h"
#include "engine/engine.h"

namespace vel::magpie {

// Answers larger than this are not read on.
inline constexpr uint64_t kPictureAnswerLimit = 64u << 20;

// The image type its first bytes show (PNG, JPEG, WebP or GIF), or empty.
std::string sniffImage(std::string_view bytes);

// The body of POST /v1/images/generations for one picture of `prompt`.
std::string sketchRequest(const std::string& prompt);

// The picture in the gateway's answer, or the error to show: `truncated` says the
// answer went on past the limit.
Result<engine::Picture> pictureFrom(int status, std::string_view body, bool truncated);

}  // namespace vel::magpie
