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

// Sign-in, sign-up and recovery
inline constexpr const char* kWebsiteRequired =
    "站点要求先完成人机验证，App 里做不了，请到网站上操作。";
inline constexpr const char* kTooFrequent = "操作太频繁了，请稍后再试。";
inline constexpr const char* kAuthOptionsUnavailable = "读不到网站的注册设置，请检查网络后重试。";
inline constexpr const char* kNeedEmailPassword = "请输入邮箱和密码";
inline constexpr const char* kBadSessionAction = "不支持的会话操作";
inline constexpr const char* kBadEmail = "输入格式正确的邮箱";
inline constexpr const char* kNoCode = "没有要核对的码";
inline constexpr const char* kBadCodeKind = "不支持核对这种码";
inline constexpr const char* kShortPassword = "密码至少 6 位";
inline constexpr const char* kRegisteredNotSaved =
    "账号注册好了，也已登录，但没能保存登录状态（%s），下次打开 App 要重新登录。";
inline constexpr const char* kRegisteredSignedOut =
    "账号注册好了，但没能直接登录（%s），请用新账号登录。";
inline constexpr const char* kRegisterUncertain =
    "没收到站点的确切回答，不知道注册成功没有；可以先用这个邮箱和密码登录试试。";
inline constexpr const char* kBadSignupAction = "不支持的注册操作";
inline constexpr const char* kInviteValid = "邀请码有效。";
inline constexpr const char* kInviteInvalid = "邀请码无效或已被使用。";
inline constexpr const char* kPromoValidBonus = "优惠码有效，注册后送 $%.2f 余额。";
inline constexpr const char* kPromoValid = "优惠码有效。";
inline constexpr const char* kPromoInvalid = "优惠码无效。";
inline constexpr const char* kInvalidLink =
    "这不是完整的重设链接；从邮件里复制整个链接，再粘贴进来。";
inline constexpr const char* kResetUncertain =
    "没收到站点的确切回答，不知道新密码设好没有；可以先用新密码登录试试，不行再用旧密码。";
inline constexpr const char* kResetSignedOut =
    "新密码设好了，但没能自动登录（%s），请用新密码登录。";
inline constexpr const char* kBadRecoverAction = "不支持的找回密码操作";

// Pages outside the window
inline constexpr const char* kNoOpener = "当前环境无法打开外部页面";
inline constexpr const char* kBadOpenTarget = "不支持的外部入口";
inline constexpr const char* kBadOrderId = "订单编号无效";
inline constexpr const char* kPaymentNotPending = "此订单已不处于待支付状态，请刷新订单结果";
inline constexpr const char* kInvalidPaymentLink = "此订单没有可打开的 HTTPS 支付链接";
inline constexpr const char* kNoStoredPayment =
    "当前账户没有此订单的本地支付入口记录，请在网站查看";
inline constexpr const char* kStoredPaymentMismatch = "本地支付入口与订单身份不一致";

// One-click installs
inline constexpr const char* kUnsupportedApp = "不支持安装这个应用";
inline constexpr const char* kNoOneClickInstall = "这台电脑不能一键安装，请从官网下载";
inline constexpr const char* kNotCancellable = "现在不能取消：没有在下载，或者已经在安装了";
inline constexpr const char* kUnknownInstallAction = "未知的安装操作";

// Updates
inline constexpr const char* kNoAutoUpdate = "这个版本不能自动更新";
inline constexpr const char* kNoVersion = "没有说是哪个版本";
inline constexpr const char* kUnknownUpdateAction = "未知的更新操作";

}  // namespace vel::app::msg
