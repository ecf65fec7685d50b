#pragma once
// The texts the service and the bridge show, in one place.

namespace vel::app::msg {

// Bridge
inline constexpr const char* kBadBody = "请求参数格式错误或过大";
inline constexpr const char* kExtraBody = "请求包含多余内容";
inline constexpr const char* kInterrupted = "操作已中断，请按原请求重试或检查结果";
inline constexpr const char* kBadGroupId = "分组编号无效";
inline constexpr const char* kBadUsdtAction = "不支持的充币查询操作";
inline constexpr const char* kHostRefused = "host refused";
inline constexpr const char* kOriginRefused = "origin refused";
inline constexpr const char* kCrossSiteRefused = "cross-site refused";
inline constexpr const char* kForbidden = "forbidden";
inline constexpr const char* kNotFound = "404 page not found";
inline constexpr const char* kMethodNotAllowed = "method not allowed";

// Service core
inline constexpr const char* kClosed = "后端已关闭";
inline constexpr const char* kBadOptions = "后端构造缺少有效的平台或引擎";
inline constexpr const char* kDeviceUnreadable = "本地设备身份不可读，未重新生成接入身份";
inline constexpr const char* kDeviceMalformed = "本地设备身份格式异常";

// Updates
inline constexpr const char* kNoAutoUpdate = "这个版本不能自动更新";
inline constexpr const char* kNoVersion = "没有说是哪个版本";
inline constexpr const char* kUnknownUpdateAction = "未知的更新操作";

}  // namespace vel::app::msg
