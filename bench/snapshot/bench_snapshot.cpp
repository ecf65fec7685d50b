// The price work of one full snapshot of a large account: every model of 100 groups
// of 50 models priced, each group's saving and abilities, as the snapshot and the
// model panel ask for them.

#include <benchmark/benchmark.h>

#include <string>

#include "catalog/abilities.h"
#include "catalog/pricing.h"

namespace {

using namespace vel;

constexpr int kGroups = 100;
constexpr int kModels = 50;

// Cache prices derive from the input price: at 3e-6 in, a cache read costs 3e-7 and a cache write
// 3.75e-6.
platform::PlazaPrice tokenPrice(double in, double out, bool tiered) {
  platform::PlazaPrice p;
  p.input_price = in;
  p.output_price = out;
  p.cache_read_price = in / 10;
  p.cache_write_price = in * 1.25;
  // The two tiers meet at 200000 tokens; the low one sets no lower bound and the high one no upper
  // bound. Only the high tier sets multipliers.
  if (tiered) {
    platform::PlazaTier low;
    low.max_tokens = 200000;
    platform::PlazaTier high;
    high.min_tokens = 200000;
    high.input_multiplier = 2;
    high.output_multiplier = 1.5;
    p.intervals = {low, high};
  }
  return p;
}

// The kind follows i % 5, so 50 models give 20 chat, 10 long-context, 10 image and 10 video
// entries.
platform::PlazaModel model(int g, int i) {
  platform::PlazaModel m;
  switch (i % 5) {
    case 0:
    case 1:
      m.name = "chat-" + std::to_string(g) + "-" + std::to_string(i);
      m.pricing = tokenPrice(3e-6, 15e-6, false);
      m.official_pricing = tokenPrice(3e-6, 15e-6, false);
      break;
    case 2:
      m.name = "long-" + std::to_string(g) + "-" + std::to_string(i);
      m.long_context_basis = "whole_request";
      m.pricing = tokenPrice(1.25e-6, 10e-6, true);
      m.official_pricing = tokenPrice(1.25e-6, 10e-6, true);
      break;
    case 3: {
      // Without g in the name, the same image names recur in every group.
      m.name = "gpt-image-" + std::to_string(i);
      platform::PlazaPrice p;
      p.billing_mode = "image";
      for (const char* label : {"1K", "2K", "4K"}) {
        platform::PlazaTier t;
        t.tier_label = label;
        t.per_request_price = 0.04;
        p.intervals.push_back(t);
      }
      m.pricing = p;
      break;
    }
    default:
      // Here i ends in 4 or 9: 4 takes the plain name, 9 the 1.5 one, so each name occurs five
      // times per group.
      m.name = i % 2 ? "grok-imagine-video-1.5" : "grok-imagine-video";
      // Pricing must hold a value before the next line reaches through it.
      m.pricing = platform::PlazaPrice{};
      m.pricing->billing_mode = "video";
  }
  return m;
}

struct Account {
  catalog::PriceFacts facts;
  std::vector<platform::Group> groups;
};

// Plaza entries and site groups share the ids 1 to 100; the benchmark's lookup by group id relies
// on that.
Account largeAccount() {
  Account a;
  a.facts.open = true;
  a.facts.top_up = 1;
  a.facts.rate = fx::Rate{7.1, "bench", "2026-01-02"};
  for (int g = 1; g <= kGroups; ++g) {
    platform::PlazaGroup pg;
    pg.id = g;
    // Cycles through four rates: 0.75, 1, 1.25, 0.5 for groups 1 to 4.
    pg.rate_multiplier = 0.5 + g % 4 * 0.25;
    pg.image_rate_independent = g % 3 == 0;
    pg.image_rate_multiplier = 0.8;
    for (int i = 0; i < kModels; ++i) pg.models.push_back(model(g, i));
    a.facts.plaza[g] = std::move(pg);

    platform::Group site;
    site.id = g;
    site.platform = "openai";
    site.rate_multiplier = 1;
    site.allow_image_generation = true;
    a.groups.push_back(site);
  }
  return a;
}

void BM_PriceEveryModel(benchmark::State& state) {
  Account a = largeAccount();
  // Account and cache are built outside the timed loop, and the cache lives on from one iteration
  // to the next.
  catalog::ModelListCache cache;
  for (auto _ : state) {
    size_t priced = 0;
    for (const auto& g : a.groups) {
      auto models = catalog::groupModels(Context(), g, a.facts, catalog::Fetch::memoryOnly, nullptr,
                                         cache, nullptr);
      benchmark::DoNotOptimize(catalog::abilitiesOf(models, g));
      benchmark::DoNotOptimize(catalog::saving(a.facts, g));
      // at() throws if a group has no plaza entry.
      const auto& pg = a.facts.plaza.at(g.id);
      for (const auto& m : pg.models) {
        auto p = catalog::modelPrice(pg, m, a.facts.top_up);
        priced += p.has_value();
        benchmark::DoNotOptimize(p);
      }
    }
    benchmark::DoNotOptimize(priced);
  }
  // Models per iteration, 5000, not a running total.
  state.counters["models"] = kGroups * kModels;
}
BENCHMARK(BM_PriceEveryModel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
