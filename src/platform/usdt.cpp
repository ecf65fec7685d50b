// The deposit service: plain JSON under /usdt-pay/api/, no envelope.

#include "platform/usdt.h"

#include "core/text.h"
#include "platform/client.h"
#include "platform/wire.h"

namespace vel::platform {

namespace {

// The window shows this picture as it is; anything but an inline PNG could make it
// fetch from elsewhere.
constexpr std::string_view kPngDataUrl = "data:image/png;base64,";

}  // namespace

Result<platform::USDTEmbedConfig> Client::USDTEmbedConfig(const Context& ctx) {
  auto config = getPlain<platform::USDTEmbedConfig>(ctx, "/usdt-pay/api/embed-config");
  if (config) return config;
  const Error& e = config.error();
  const auto* api = e.as<APIError>();
  // A refused session and an ended request are the caller's business; a deposit
  // service that is missing or broken only hides the option.
  if ((api && (api->status() == 401 || api->status() == 403)) || e.cancelled() || ctx.err()) {
    return config;
  }
  return platform::USDTEmbedConfig{};
}

Result<platform::USDTBootstrap> Client::USDTBootstrap(const Context& ctx) {
  auto boot = TRY(getPlain<platform::USDTBootstrap>(ctx, "/usdt-pay/api/bootstrap"));
  for (auto& chain : boot.chains) {
    if (chain.qr_data_url && !core::startsWith(*chain.qr_data_url, kPngDataUrl)) {
      chain.qr_data_url.reset();
    }
  }
  return boot;
}

Result<platform::USDTStatus> Client::USDTStatus(const Context& ctx) {
  return getPlain<platform::USDTStatus>(ctx, "/usdt-pay/api/status");
}

}  // namespace vel::platform
