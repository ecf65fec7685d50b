#pragma once
// The USD/CNY exchange rate the price views use, and the rate function the
// service is given.

#include <functional>
#include <string>

#include "core/context.h"
#include "core/record.h"
#include "core/result.h"

namespace vel::fx {

struct Rate {
  double usd_cny = 0;  // RMB per US dollar
  std::string source;  // names the source; the window translates the known ones
  std::string date;    // year-month-day of the published rate; empty for fixed rates

  static constexpr auto fields() {
    return std::tuple{field("usd_cny", &Rate::usd_cny), field("source", &Rate::source),
                      field("date", &Rate::date)};
  }
};

using RateFunc = std::function<Result<Rate>(const Context&)>;

// Source labels, as the window knows them.
inline constexpr const char* kOfficialSource = "中国外汇交易中心 人民币汇率中间价";
inline constexpr const char* kPreviewSource = "预览用的固定汇率";
inline constexpr const char* kSiteSource = "站点设定的汇率";

// A rate function that always answers `rate` labelled `source`, with no date.
RateFunc Fixed(double rate, std::string source);

}  // namespace vel::fx
