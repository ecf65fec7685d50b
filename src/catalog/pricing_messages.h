#pragma once
// The texts the price, model and channel views show, kept apart from messages.h.

namespace vel::catalog::msg {

// Units of a per-call price.
inline constexpr const char* kUnitImage = "张";
inline constexpr const char* kUnitSecond = "秒";
inline constexpr const char* kUnitCall = "次";
inline constexpr const char* kVideoNote = "未写时长按 8 秒计";

// Channel monitor
inline constexpr const char* kMonitorOff = "站点没有开启渠道监控 V3";
inline constexpr const char* kMonitorUnreadable = "渠道监控暂时读不到：%s";

}  // namespace vel::catalog::msg
