/*
 * Fixed wording for the outcomes of site calls, grouped by transport, session, sign-up, account
 * and money. Texts without a placeholder can go straight into an error, as the payment code does
 * with err. Those with one need a matching argument, so changing a placeholder means changing its
 * callers too; SubmitPayment, for example, wraps its cause into kOrderUnconfirmed. Several texts
 * say whether an action may have taken effect, and that distinction must survive rewording.
 */
#pragma once
// The texts the site client shows, in one place. Patterns take their values through
// core::format / core::wrap (%d a status, %v or %w a cause).

namespace vel::platform::msg {

// Transport and envelope
// A redirect is the site's answer, not a lost one: its address has changed.
inline constexpr const char* kRedirected =
    "站点接口发生跳转，已停止发送凭证；站点可能已更换地址，请检查站点地址";
inline constexpr const char* kUnreachable = "连不上Velloran网站，检查网络后重试";
inline constexpr const char* kNoAnswer = "Velloran网站没有回应，稍后再试";
// Unlike kNoAnswer, this warns that the action may already have happened and asks the user to
// check first; swapping the two would invite a repeated action.
inline constexpr const char* kNoAnswerMaybeDone =
    "Velloran网站没有回应；刚才的操作可能已经生效，请先核对结果";
inline constexpr const char* kReadFailed = "读取站点响应失败，结果未确认";
inline constexpr const char* kRateLimited = "请求太频繁，请稍后再试";
// A reason code rather than a sentence, in the same form as the codes MonitorOff compares, so it
// is not wording to translate.
inline constexpr const char* kRateLimitedReason = "RATE_LIMITED";
inline constexpr const char* kBadEnvelope = "站点未返回有效接口数据（HTTP %d）";
inline constexpr const char* kRequestFailed = "站点请求失败";
inline constexpr const char* kRequestFailedStatus = "站点请求失败（HTTP %d）";
inline constexpr const char* kMissingData = "站点响应缺少数据";
inline constexpr const char* kIncompatible = "站点数据格式不兼容";
inline constexpr const char* kDepositIncompatible = "充币服务数据格式不兼容";
inline constexpr const char* kRedacted = "[redacted]";

// Session
inline constexpr const char* kSignInFirst = "请先登录";
inline constexpr const char* kSignInExpired = "登录已过期，请重新登录";
inline constexpr const char* kRefreshClearFailed =
    "刷新前无法清除已保存的旧登录凭证（%v），未发送刷新请求；请重新登录";
inline constexpr const char* kRefreshNotSaved =
    "已刷新登录，但保存新凭证失败；请重新登录，不要复用旧刷新凭证";
inline constexpr const char* kRefreshIncomplete = "刷新登录响应不完整，请重新登录";
inline constexpr const char* kTwoFactor =
    "此账号需要二步验证，请先在网站登录；当前版本不支持二步验证";
inline constexpr const char* kNoCredentials = "登录响应缺少有效凭证，未建立会话";
inline constexpr const char* kSaveFailed = "安全保存登录状态失败：%w；可取消记住登录后重试";
// The last placeholder is split across two literals, which the language joins, so the pattern
// still holds one whole %w.
inline constexpr const char* kSaveUncertain =
    "钥匙串没有及时确认是否保存了登录状态：%"
    "w；这次登录不会被记住，下次打开也不会自动登录，可取消记住登录后重试";
inline constexpr const char* kClearFailed = "清除旧登录凭证失败：%w";
inline constexpr const char* kLogoutStoreFailed = "本地会话已退出，但钥匙串清除失败：%w";
inline constexpr const char* kLogoutUnconfirmed =
    "本地会话已退出；网络异常，未确认服务端登录凭证撤销。已接入 Magpie 的 Key 不受影响";

// Sign-up
inline constexpr const char* kRegisteredNotSignedIn = "站点注册好了账号，但没有直接登录";

// Account and catalog
inline constexpr const char* kNoAccountIdentity = "站点未返回有效账户身份";
inline constexpr const char* kKeyPagesExceeded = "密钥数量超出本版本读取范围，未自动创建新密钥";
inline constexpr const char* kKeyListIncomplete = "站点密钥清单不完整，未当作空列表";
inline constexpr const char* kKeyPageMismatch = "站点密钥分页身份不符";
inline constexpr const char* kKeyPagesChanged = "密钥分页在读取中发生变化，请重试";
inline constexpr const char* kKeyTotalChanged = "密钥数量在读取中发生变化，请重试";
inline constexpr const char* kKeyInvalidId = "站点密钥清单含无效身份";
inline constexpr const char* kKeyCountShort = "站点密钥清单数量不完整，未创建新 Key";
inline constexpr const char* kModelsUnreachable = "读取分组模型失败；密钥已保留，可重试接入";
inline constexpr const char* kModelsRefused =
    "读取模型被站点拒绝（HTTP %d）；密钥已保留，请检查余额或分组权限";
inline constexpr const char* kModelsIncompatible = "模型列表格式不兼容，未猜测可用模型";
inline constexpr const char* kModelsEmpty = "该分组没有返回可用模型；密钥已保留，可稍后重试";
inline constexpr const char* kModelsInvalidId = "模型列表包含无效标识";

// Money
inline constexpr const char* kCheckoutIncomplete = "站点充值配置不完整，未开放下单";
// ParseAmount gives this for blank text and for 13 bytes or more after trimming.
inline constexpr const char* kAmountInvalid = "请输入有效充值金额";
// Covers the shape around the point as well as long fractions: "1.234", ".5", "1." and "1.2.3" all
// end here, before any digit is checked.
inline constexpr const char* kAmountDecimals = "金额最多保留两位小数";
// Reached by "-5" and "1e3" through the digit check, and by "0.00" only once it is parsed.
inline constexpr const char* kAmountPositive = "请输入正数金额";
inline constexpr const char* kRechargeClosed = "平台当前未开放余额充值";
// Checkout has already dropped methods of other types or currencies, so one the site lists in
// another currency ends here too.
inline constexpr const char* kMethodUnavailable = "此支付方式当前不可用";
// The limits are compared with the payable sum, not the typed one: in discount mode 100 less 10
// percent is 90, which a minimum of 95 refuses.
inline constexpr const char* kAmountOutOfRange = "充值金额不在该支付方式的允许范围内";
inline constexpr const char* kOrderUnconfirmed =
    "下单结果未确认：%w。请先检查网站订单，避免重复下单";
inline constexpr const char* kOrderWithoutId =
    "下单响应缺少订单编号，请先检查网站订单，避免重复下单";
inline constexpr const char* kOrdersIncomplete = "订单清单不完整，无法确认历史订单";
inline constexpr const char* kRedemptionsIncomplete = "兑换记录不完整，未当作空列表";
inline constexpr const char* kRedeemIncomplete =
    "兑换响应不完整，结果未确认；请先刷新余额和兑换记录，不要重复提交";

}  // namespace vel::platform::msg
