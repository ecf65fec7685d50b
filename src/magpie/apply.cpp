// Importing a provider into Magpie.

#include "core/text.h"
#include "magpie/app.h"
#include "magpie/messages.h"
#include "magpie/provider.h"

namespace vel::magpie {

namespace {

using namespace std::chrono_literals;

constexpr auto kImportLimit = 60s;
constexpr auto kSettingsLimit = 20s;

}  // namespace

// Not undone when a later step fails: what was imported stays imported, and the
// record says how far it got.
Outcome<engine::Applied> App::Apply(const Context& ctx, const engine::Provider& provider,
                                    bool connectAll) {
  engine::Applied applied;
  auto held = mu_.acquire(ctx);
  if (!held) return {applied, held.error()};
  // 1. Nothing is run, and the key goes nowhere, until every check passed.
  if (Error e = validateProvider(provider)) return {applied, e};
  // 2. Magpie runs.
  auto path = prepare(ctx);
  if (!path) return {applied, path.error()};
  // 3. The import, the key inside its link.
  if (Error e = run(ctx, kImportLimit, provider.api_key, *path,
                    {"import", "-y", importLink(provider, website_)})) {
    return {applied, e};
  }
  applied.provider_id = provider.id;
  applied.imported = true;
  // 4. The provider's extra settings; the icon travels as a file Magpie copies.
  {
    auto icon = ScratchFile::icon(provider.icon, temp_dir_);  // a failure only loses the icon
    auto pairs = providerPairs(provider, icon ? icon->path() : std::string());
    if (!pairs.empty()) {
      std::vector<std::string> args = {"provider", "set", provider.id};
      args.insert(args.end(), pairs.begin(), pairs.end());
      if (Error e = run(ctx, kSettingsLimit, provider.api_key, *path, std::move(args))) {
        return {applied, wrap(msg::kSettingsFailed, e)};
      }
    }
  }
  // 5. The gateway lists the models.
  if (Error e = waitModels(ctx, provider.id)) return {applied, e};
  applied.models_ready = true;
  // 6. The coding tools, pointed at the user's models; problems become rows.
  if (connectAll) applied.results = wire(ctx, *path, providerNamespace(provider.id));
  return {applied, Error()};
}

}  // namespace vel::magpie
