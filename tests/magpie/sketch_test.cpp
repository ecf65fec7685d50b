// The test picture: the answer table, and the stand-in gateway drawing for real (or
// failing, or answering with bytes that are not what they claim).

#include "magpie/sketch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "core/crypto.h"
#include "core/files.h"
#include "core/http.h"
#include "magpie/app.h"
#include "magpie/messages.h"
#include "magpie/settings_edit.h"
#include "magpie/support.h"

namespace vel::magpie {
namespace {

using namespace std::chrono_literals;
using Knobs = std::map<std::string, std::string>;

// The length is given because the bytes contain NULs; without it the string would end after the
// eight-byte signature.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string kJpeg = "\xFF\xD8\xFF\xE0\0\x10JFIF";
// An SVG is text that can carry script, as this one does. sniffImage has no type for it, so it is
// never handed on as a picture.
const std::string kSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>x()</script></svg>";

// An unknown or incomplete start gives an empty type, not a guess. RIFF by itself names only a
// container, which WAVE sound files use too, so the form name after the size has to be WEBP.
TEST(MagpieSketch, TheTypeComesFromTheFirstBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"png", kPng, "image/png"},
      {"jpeg", kJpeg, "image/jpeg"},
      {"gif87a", "GIF87a\x01\0", "image/gif"},
      {"gif89a", "GIF89a\x01\0", "image/gif"},
      {"webp", std::string("RIFF\x24\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"riff that is not webp", std::string("RIFF\x24\0\0\0WAVEfmt ", 16), ""},
      {"webp cut short", "RIFF\x24\0\0\0WEBP", ""},
      {"png signature cut short", "\x89PNG\r\n", ""},
      {"svg", kSvg, ""},
      {"html", "<!doctype html><p>", ""},
      {"text that names a type", "image/png", ""},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniffImage(c.bytes), c.want);
  }
}

// pictureFrom turns a gateway answer into a picture or a worded error. Any status but 200 in these
// rows is a refusal, worded with the last line of the gateway's message, or with the status when
// there is none. For a 200 the base64 must be present, must decode, and must begin like a known
// image. The mime_type in the answer decides nothing: a JPEG called image/png comes out as
// image/jpeg.
TEST(MagpieSketch, AnswersTable) {
  auto b64 = core::base64Encode;
  struct Case {
    const char* name;
    int status;
    std::string body;
    // Set when the body was cut at the size limit. The row that uses it has a complete, valid body
    // and still gives no picture, so the flag alone is enough.
    bool truncated;
    std::string error;  // empty: a picture
    std::string type;
  } cases[] = {
      {"png as the answer says", 200,
       R"({"model":"p/m","data":[{"b64_json":")" + b64(kPng) + R"(","mime_type":"image/png"}]})",
       false, "", "image/png"},
      {"no mime_type", 200, R"({"model":"p/m","data":[{"b64_json":")" + b64(kPng) + R"("}]})",
       false, "", "image/png"},
      {"jpeg called png", 200,
       R"({"model":"p/m","data":[{"b64_json":")" + b64(kJpeg) + R"(","mime_type":"image/png"}]})",
       false, "", "image/jpeg"},
      {"svg called an image", 200,
       R"({"data":[{"b64_json":")" + b64(kSvg) + R"(","mime_type":"image/svg+xml"}]})", false,
       msg::kNotAPicture, ""},
      {"html called png", 200,
       R"({"data":[{"b64_json":")" + b64("<html>") + R"(","mime_type":"image/png"}]})", false,
       msg::kNotAPicture, ""},
      {"not base64", 200, R"({"data":[{"b64_json":"iVBOR*w0K"}]})", false, msg::kPictureBroken, ""},
      {"base64 with its padding cut", 200, R"({"data":[{"b64_json":"iVBORw0KGgo"}]})", false,
       msg::kPictureBroken, ""},
      {"empty b64_json", 200, R"({"data":[{"b64_json":""}]})", false, msg::kNoPicture, ""},
      {"no data", 200, R"({"model":"p/m"})", false, msg::kNoPicture, ""},
      {"data of the wrong kind", 200, R"({"data":{"b64_json":"x"}})", false, msg::kNoPicture, ""},
      {"not JSON", 200, "<html>ok</html>", false, msg::kNoPicture, ""},
      {"cut at the limit", 200, R"({"data":[{"b64_json":")" + b64(kPng) + R"("}]})", true,
       msg::kNoPicture, ""},
      {"refused with a message, last line shown", 400,
       R"({"error":{"message":"upstream said:\nno image model is set"}})", false,
       "没有画出来：no image model is set", ""},
      {"refused with a plain body", 502, "Bad Gateway\n", false, "没有画出来：Bad Gateway", ""},
      {"refused with nothing to say", 500, "", false, "没有画出来：Magpie 网关返回 HTTP 500", ""},
      {"a redirect is not followed", 302, "", false, "没有画出来：Magpie 网关返回 HTTP 302", ""},
      {"a long message is cut", 400, R"({"error":{"message":")" + std::string(300, 'x') + R"("}})",
       false, "没有画出来：" + std::string(200, 'x') + "…", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pictureFrom(c.status, c.body, c.truncated);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      // A refusal keeps Magpie's reason beside the message (a status is not its words);
      // an answer without a picture has nothing of Magpie's to quote.
      auto* f = got.error().as<engine::Failure>();
      ASSERT_TRUE(f);
      const bool refused = c.status != 200;
      EXPECT_EQ(f->trouble(),
                refused ? engine::Trouble::picture_refused : engine::Trouble::no_picture);
      // size() counts bytes, as substr does, so the multi-byte prefix is cut off whole and, for
      // the 502 row, "Bad Gateway" remains.
      std::string reason = refused ? c.error.substr(std::string_view("没有画出来：").size()) : "";
      if (reason.starts_with("Magpie 网关返回")) reason.clear();
      EXPECT_EQ(f->line(), reason);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->type, c.type);
    EXPECT_EQ(got->model, "p/m");
    // The rows that succeed carry one of two pictures, so the type tells which bytes must come
    // back from the base64.
    EXPECT_EQ(got->data, c.type == "image/png" ? kPng : kJpeg);
  }
}

// Passes every exchange to the real client and records it; a hook may answer the
// picture request itself.
class SpyClient final : public core::HttpClient {
 public:
  using Hook = std::function<std::optional<Result<core::HttpResponse>>(const Context&)>;

  // A picture request is recorded before the hook is asked, so it counts even when the hook
  // answers in the gateway's place. The lock covers only the recording: held during the hook or
  // the real exchange, it would make pictures() and other picture requests wait for a slow
  // drawing.
  Result<core::HttpResponse> exchange(const Context& ctx, const core::HttpRequest& request,
                                      const core::HttpOptions& options) override {
    bool picture = request.url.ends_with("/v1/images/generations");
    if (picture) {
      std::lock_guard lock(mu_);
      pictures_.push_back({request, options});
    }
    if (picture && hook) {
      // An empty optional means the hook only watched or delayed, and the request goes on to the
      // real client.
      if (auto answer = hook(ctx)) return *answer;
    }
    return real_->exchange(ctx, request, options);
  }

  // Returns a copy made under the lock, so the caller can look through it while another thread
  // records more.
  std::vector<std::pair<core::HttpRequest, core::HttpOptions>> pictures() {
    std::lock_guard lock(mu_);
    return pictures_;
  }

  Hook hook;  // set before the App is used

 private:
  std::shared_ptr<core::HttpClient> real_ = core::defaultHttpClient();
  std::mutex mu_;
  std::vector<std::pair<core::HttpRequest, core::HttpOptions>> pictures_;
};

class MagpieSketchStandIn : public ::testing::Test {
 protected:
  std::unique_ptr<App> app(const Knobs& knobs = {}) {
    Options options;
    options.binary = test::standin();
    options.environment = test::isolatedEnvironment(home_.path(), knobs);
    Hooks hooks;
    hooks.environ = test::plainEnvironment;
    hooks.client = spy_;
    return std::make_unique<App>(std::move(options), std::move(hooks));
  }

  // A provider whose model the gateway can draw with, made the image model.
  void drawWith(App& app) {
    auto [applied, e] = app.Apply(Context(), test::sampleProvider(), false);
    ASSERT_FALSE(e) << e.message();
    // Writes the settings file directly, not through the App. The model is named by provider ID, a
    // slash and the model's own name, the form validImageModel accepts.
    ASSERT_FALSE(setImageGen(settings(), "vellor-u7-g3-k9/gpt-5"));
  }

  std::string settings() const { return home_.file(".config/magpie/settings.json"); }

  testing::TempDir home_;
  std::shared_ptr<SpyClient> spy_ = std::make_shared<SpyClient>();
};

TEST_F(MagpieSketchStandIn, APictureIsDrawnAndItsTypeReadFromItsBytes) {
  auto magpie = app();
  // Before any image model, the gateway's refusal is what the user reads.
  auto none = magpie->Sketch(Context(), "一只猫");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "没有画出来：no image model is set (imageGen in settings.json)");

  drawWith(*magpie);
  auto picture = magpie->Sketch(Context(), "一只猫 <&>");
  ASSERT_TRUE(picture) << picture.error().message();
  EXPECT_EQ(picture->model, "vellor-u7-g3-k9/gpt-5");
  EXPECT_EQ(picture->type, "image/png");
  EXPECT_TRUE(picture->data.starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_GT(picture->data.size(), 60u);

  // What went to the gateway.
  auto sent = spy_->pictures();
  // The refused attempt also reached the gateway, so there are two requests, and back() is the one
  // that drew.
  ASSERT_EQ(sent.size(), 2u);
  const auto& [request, options] = sent.back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url.substr(0, 17), "http://127.0.0.1:");
  // The body names no model, since the gateway takes it from imageGen in settings.json. The
  // characters <, > and & go out as they are, not as escapes.
  EXPECT_EQ(request.body.value_or(""),
            R"({"n":1,"prompt":"一只猫 <&>","response_format":"b64_json"})");
  EXPECT_EQ(core::headerValue(request.headers, "Content-Type").value_or(""), "application/json");
  EXPECT_EQ(core::headerValue(request.headers, "Authorization").value_or(""), "Bearer vellor");
  EXPECT_EQ(options.max_body, kPictureAnswerLimit);
  // 64 << 20 is 67,108,864 bytes. The number is spelled out beside the constant so that changing
  // the limit has to be done knowingly here too.
  EXPECT_EQ(options.max_body, 64u << 20);
  EXPECT_EQ(options.timeout, core::Clock::duration::zero()) << "only the caller bounds it";
  // A redirect comes back as an ordinary answer, and pictureFrom then words it as a refusal, as
  // its row for status 302 shows.
  EXPECT_EQ(options.redirects, core::Redirects::hand_back);
  EXPECT_EQ(options.proxies, core::Proxies::none);
}

TEST_F(MagpieSketchStandIn, TheGatewaysFailureIsWordedWithItsLastLine) {
  // The message spans two lines, and only the second may reach the user.
  auto magpie =
      app({{"VELLOR_STANDIN_MAGPIE_FAIL", "images"},
           {"VELLOR_STANDIN_MAGPIE_FAIL_MESSAGE", "upstream answered:\nquota exhausted"}});
  drawWith(*magpie);
  auto picture = magpie->Sketch(Context(), "一只猫");
  ASSERT_FALSE(picture);
  EXPECT_EQ(picture.error().message(), "没有画出来：quota exhausted");
}

TEST_F(MagpieSketchStandIn, BytesThatAreNotAPictureAreRefusedWhateverTheAnswerCallsThem) {
  std::string bytes = home_.write("served.bin", kSvg);
  auto magpie = app({{"VELLOR_STANDIN_MAGPIE_IMAGE_FILE", bytes}});
  drawWith(*magpie);
  auto svg = magpie->Sketch(Context(), "一只猫");
  ASSERT_FALSE(svg);
  EXPECT_EQ(svg.error().message(), msg::kNotAPicture);

  // A JPEG the answer calls a PNG is a JPEG.
  home_.write("served.bin", kJpeg + std::string(64, '\0'));
  auto jpeg = magpie->Sketch(Context(), "一只猫");
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  EXPECT_EQ(jpeg->type, "image/jpeg");
}

TEST_F(MagpieSketchStandIn, TheAnswerIsReadUpTo64MiB) {
  // Base64 makes four bytes of three: 47 MiB of picture fit in the answer, 48.5 do not.
  std::string bytes = home_.file("served.bin");
  auto magpie = app({{"VELLOR_STANDIN_MAGPIE_IMAGE_FILE", bytes}});
  drawWith(*magpie);
  // 47 << 20 is 49,283,072 bytes, which base64 turns into 65,710,764. That leaves about 1.4
  // million bytes below the limit for the JSON around it. The PNG signature comes first so that
  // the filler still passes as a picture.
  ASSERT_FALSE(core::writeFileAtomic(bytes, kPng + std::string((47u << 20) - kPng.size(), 'p')));
  auto fits = magpie->Sketch(Context(), "一只猫");
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->data.size(), 47u << 20);

  // 97 << 19 is 48.5 MiB, or 50,855,936 bytes. Its base64 takes 67,807,916 bytes, more than the
  // limit even before the surrounding JSON.
  ASSERT_FALSE(core::writeFileAtomic(bytes, kPng + std::string((97u << 19) - kPng.size(), 'p')));
  auto over = magpie->Sketch(Context(), "一只猫");
  ASSERT_FALSE(over);
  // The answer was cut off, so this is the same error as in the truncated row of AnswersTable, not
  // one about a broken picture.
  EXPECT_EQ(over.error().message(), msg::kNoPicture);
}

TEST_F(MagpieSketchStandIn, WhenTheRequestFails) {
  auto magpie = app();
  drawWith(*magpie);

  // The gateway went away after Magpie was found running.
  spy_->hook = [](const Context&) -> std::optional<Result<core::HttpResponse>> {
    // The connection never came about and nothing was sent, which Sketch reports as Magpie not
    // running.
    return fail(Error::make<core::HttpError>(core::HttpFailure::connect, core::Delivery::not_sent,
                                             0, "connection refused"));
  };
  auto gone = magpie->Sketch(Context(), "一只猫");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(errNotRunning())) << gone.error().message();

  // The caller gave up while the picture was being drawn: its own reason, not "not
  // running".
  auto [ctx, cancel] = withCancel(Context());
  // The hook keeps its own copy of cancel and calls it from inside the exchange, so the context is
  // still live when Sketch starts and ends only while the request is out.
  spy_->hook = [cancel = cancel](const Context&) -> std::optional<Result<core::HttpResponse>> {
    cancel();
    return fail(Error::make<core::HttpError>(core::HttpFailure::cancelled, core::Delivery::sent, 0,
                                             "cancelled"));
  };
  auto stopped = magpie->Sketch(ctx, "一只猫");
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().cancelled()) << stopped.error().message();
  EXPECT_FALSE(stopped.error().is(errNotRunning()));
}

TEST_F(MagpieSketchStandIn, WithoutMagpieNothingIsSent) {
  Options options;
  options.environment = test::isolatedEnvironment(home_.path());
  Hooks hooks;
  hooks.environ = test::plainEnvironment;
  hooks.client = spy_;
  // No binary is set in the options and the search finds none either, so Sketch has to stop before
  // it makes any request.
  hooks.locate = [] { return std::string(); };
  App magpie(std::move(options), std::move(hooks));
  auto picture = magpie.Sketch(Context(), "一只猫");
  ASSERT_FALSE(picture);
  EXPECT_TRUE(picture.error().is(errNotInstalled()));
  EXPECT_TRUE(spy_->pictures().empty());
}

// A slow picture keeps nobody else from Magpie: Status answers from the gateway while
// the picture request is still out.
TEST_F(MagpieSketchStandIn, ConcurrencyStatusIsNotHeldBackByAPicture) {
  auto magpie = app();
  drawWith(*magpie);
  // Opens when the hook is entered, which proves that the picture request is on its way before
  // Status is asked. It holds a single count, so the hook may run only once in this test.
  std::latch drawing(1);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  spy_->hook = [&](const Context&) -> std::optional<Result<core::HttpResponse>> {
    drawing.count_down();
    std::unique_lock lock(mu);
    // The predicate covers a release that comes before the wait as well as a spurious wake-up. The
    // 20 seconds keep a failing test from hanging for good.
    cv.wait_for(lock, 20s, [&] { return release; });
    return std::nullopt;  // then the real gateway draws it
  };
  // Starts as a failure because a Result has to hold something. The thread overwrites it, so it
  // may be read only after the join.
  Result<engine::Picture> picture = fail(err("not drawn"));
  std::thread sketcher([&] { picture = magpie->Sketch(Context(), "一只猫"); });
  drawing.wait();

  // Five seconds is far less than the hook's twenty, so a Status that had to wait for the picture
  // runs into its own deadline instead of passing late.
  auto [ctx, cancel] = withTimeout(Context(), 5s);
  auto status = magpie->Status(ctx);
  // The checks before the join are EXPECT, not ASSERT: returning early would destroy a thread that
  // is still joinable, and that calls std::terminate.
  EXPECT_TRUE(status.running) << status.error;
  EXPECT_NE(status.error, msg::kBusy);
  Error prepared = magpie->Prepare(ctx);
  EXPECT_FALSE(prepared) << prepared.message();
  cancel();

  {
    // The flag is set under the mutex so that the change cannot fall between the hook's look at it
    // and its going to sleep, where the notification would be lost.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The hook and the thread refer to locals of this test, so the thread has to finish before they
  // go out of scope.
  sketcher.join();
  ASSERT_TRUE(picture) << picture.error().message();
  EXPECT_EQ(picture->type, "image/png");
}

}  // namespace
}  // namespace vel::magpie
