#pragma once
// The USD/CNY exchange rate the price views use, and the rate function the
// service is given.

#include <functional>
#include <string>

#include "core/context.h"
#include "core/record.h"
#include "core/result.h"

namespace vel::fx {

// Where a rate comes from: a closed set the window names in its own language by
// the code, with the Chinese label as the service shows it.
enum class Source { official, preview, site };

struct Rate {
  double usd_cny = 0;       // RMB per US dollar
  std::string source;       // the source's label (Chinese)
  std::string date;         // year-month-day of the published rate; empty for fixed rates
  std::string source_code;  // cfets, preview or site: what the window localises

  static constexpr auto fields() {
    return std::tuple{field("usd_cny", &Rate::usd_cny), field("source", &Rate::source),
                      field("date", &Rate::date), field("source_code", &Rate::source_code)};
  }
};

using RateFunc = std::function<Result<Rate>(const Context&)>;

// Source labels, as the window knows them.
inline constexpr const char* kOfficialSource = "中国外汇交易中心 人民币汇率中间价";
inline constexpr const char* kPreviewSource = "预览用的固定汇率";
inline constexpr const char* kSiteSource = "站点设定的汇率";

inline const char* sourceCode(Source s) {
  switch (s) {
    case Source::official:
      return "cfets";
    case Source::preview:
      return "preview";
    case Source::site:
      return "site";
  }
  return "";
}

inline const char* sourceLabel(Source s) {
  switch (s) {
    case Source::official:
      return kOfficialSource;
    case Source::preview:
      return kPreviewSource;
    case Source::site:
      return kSiteSource;
  }
  return "";
}

// A rate from `from`, labelled and coded.
inline Rate rateFrom(Source from, double usd_cny, std::string date = {}) {
  return Rate{usd_cny, sourceLabel(from), std::move(date), sourceCode(from)};
}

// A rate function that always answers `rate` from `from`, with no date.
RateFunc Fixed(double rate, Source from);

}  // namespace vel::fx
