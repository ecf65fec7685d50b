/*
 * Holds fixed strings, mostly Chinese, that callers use as they stand or as templates. In the
 * service code a plain text is passed to fault() next to a FaultCode, so rewording it leaves the
 * code unchanged. A template first goes through core::format, or through core::wrap where it
 * carries %w for a cause. The placeholders are therefore a contract with the call site: their
 * number, order and kind must change together with the arguments there.
 */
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
// The device is part of every key name ("vellor-<device>-g7"), so a freshly made identity would no
// longer match the names of keys this computer already has on the site.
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
// The %s takes the reason the sign-in could not be kept. The account already exists at this point,
// so the text must not invite the user to register again.
inline constexpr const char* kRegisteredNotSaved =
    "账号注册好了，也已登录，但没能保存登录状态（%s），下次打开 App 要重新登录。";
inline constexpr const char* kRegisteredSignedOut =
    "账号注册好了，但没能直接登录（%s），请用新账号登录。";
// Claims neither success nor failure: without a definite answer the account may exist, and a
// sign-in attempt settles that without a second registration.
inline constexpr const char* kRegisterUncertain =
    "没收到站点的确切回答，不知道注册成功没有；可以先用这个邮箱和密码登录试试。";
inline constexpr const char* kBadSignupAction = "不支持的注册操作";
inline constexpr const char* kInviteValid = "邀请码有效。";
inline constexpr const char* kInviteInvalid = "邀请码无效或已被使用。";
// Needs a floating-point amount: 5.0 reads as "$5.00". The text without a bonus is a separate
// constant, so a code worth nothing does not read "$0.00".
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
// Serves two places: Service::Open returns it when the target is absent, and openRoutes registers
// it for the body's "target" field.
inline constexpr const char* kBadOpenTarget = "不支持的外部入口";
inline constexpr const char* kNoDownloadPage =
    "这个版本没有记下这个应用的官网地址，请在浏览器里搜索它的官网";
// Covers an absent, zero or negative order id; paymentAddress checks this before it asks the site
// anything.
inline constexpr const char* kBadOrderId = "订单编号无效";
// Broader than its wording: paymentAddress also returns it when the site answers with another
// order id or an order type other than "balance".
inline constexpr const char* kPaymentNotPending = "此订单已不处于待支付状态，请刷新订单结果";
// Returned when the stored link does not parse, is not https, has no host, carries user
// information or has an opaque part.
inline constexpr const char* kInvalidPaymentLink = "此订单没有可打开的 HTTPS 支付链接";
// Any failed read of the order file ends here, a damaged file as well as a missing one. For user
// 12 and order 345 that file is order-u12-345.json.
inline constexpr const char* kNoStoredPayment =
    "当前账户没有此订单的本地支付入口记录，请在网站查看";
inline constexpr const char* kStoredPaymentMismatch = "本地支付入口与订单身份不一致";

// Wallet, payments and redemption
inline constexpr const char* kBadRequestId =
    "下单需要 16–128 字符的稳定 request_id，重试须使用原值";
inline constexpr const char* kOrderQueryWithPlacement = "订单查询不能同时携带下单参数";
inline constexpr const char* kBadPayMethod = "此支付方式当前不可用";
inline constexpr const char* kJournalNoOrderId = "本地订单记录缺少编号，未重新下单";
// Says that no order was placed, so it fits only failures before the order is sent; once the order
// exists, the texts about a created order apply.
inline constexpr const char* kJournalUnwritable = "本地订单记录写不进去，未下单（%s）";
inline constexpr const char* kJournalUnreadable = "本地订单记录读不出来，未下单（%s）";
inline constexpr const char* kRequestConflict = "同一个 request_id 不能对应不同金额或支付方式";
inline constexpr const char* kReplayUncertain =
    "此充值请求已发送但结果未确认，未重复下单；请检查平台订单";
inline constexpr const char* kPaymentUncertain = "充值下单结果未确认，未自动重试；请检查平台订单";
inline constexpr const char* kJournalNotUpdated =
    "订单已创建，但本地记录保存失败；请按返回订单编号查询，不要再次付款";
inline constexpr const char* kOrderFileNotWritten =
    "订单已创建，但支付入口记录保存失败；请在网站查看订单";
inline constexpr const char* kOrderUnverified = "订单响应归属或类型不符";
inline constexpr const char* kNoRedeemCode = "请粘贴卡密或兑换码";
inline constexpr const char* kLongRedeemCode = "兑换码过长，请检查是否粘贴了其他内容";
inline constexpr const char* kRedeemUncertain =
    "兑换结果未确认，未自动重试；请先刷新余额和兑换记录核对，不要重复提交";
inline constexpr const char* kRedeemUsed = "兑换码已被使用，请先查看兑换记录";
inline constexpr const char* kRedeemUsedElsewhere = "兑换码已被其他账号使用，请核对购码订单";
inline constexpr const char* kRedeemNotFound = "兑换码不存在，请检查是否完整粘贴";
inline constexpr const char* kRedeemInvalid = "兑换码无效或已失效，请检查卡密或联系商家";
inline constexpr const char* kRedeemLocked = "兑换码正在处理，请稍后刷新余额和兑换记录核对";
inline constexpr const char* kRedeemRateLimited = "输错太多次了，请稍后再试";
inline constexpr const char* kRedeemInvitation = "这是注册用的邀请码，不能在这里兑换";
// The "$1" is literal text, not a placeholder, so it does not follow a threshold changed
// elsewhere.
inline constexpr const char* kLowBalanceTitle = "余额不足 $1";
inline constexpr const char* kLowBalanceBody =
    "当前余额 $%.2f，请求可能很快失败；打开 Velloran 充值。";

// Usage reports
inline constexpr const char* kUnknownUsagePart = "未知的用量数据";
inline constexpr const char* kBadUsageDates = "用量的日期不对";
inline constexpr const char* kBadTimezone = "时区不对";
inline constexpr const char* kLongModelFilter = "模型名太长";
// One-click installs
inline constexpr const char* kUnsupportedApp = "不支持安装这个应用";
inline constexpr const char* kNoOneClickInstall = "这台电脑不能一键安装，请从官网下载";
inline constexpr const char* kNotCancellable = "现在不能取消：没有在下载，或者已经在安装了";
inline constexpr const char* kUnknownInstallAction = "未知的安装操作";

// Updates
inline constexpr const char* kNoAutoUpdate = "这个版本不能自动更新";
inline constexpr const char* kNoVersion = "没有说是哪个版本";
inline constexpr const char* kUnknownUpdateAction = "未知的更新操作";

// Keys and connecting groups to tools
inline constexpr const char* kBadGroupOrKey = "分组或密钥编号无效";
inline constexpr const char* kGroupUnavailable = "该分组不在当前账户可用列表中";
inline constexpr const char* kJournalUnavailable = "本地接入记录不可读，未创建新密钥";
inline constexpr const char* kAmbiguousKey = "找到多个目标密钥，未猜测接入对象";
// Ends in a question because a key that went away is replaced only with the user's consent, which
// the request carries as `recreate`.
inline constexpr const char* kKeyMissing =
    "网站上找不到这条专线原来的 Key（可能被删了、停用了，或上次没建成）。要重新创建一把吗？";
inline constexpr const char* kNamedKeyUnavailable =
    "原密钥已删除或不属于当前账户；不会自动创建替代 Key";
inline constexpr const char* kKeyUnusable = "密钥已过期、停用或归属不符，未继续接入";
inline constexpr const char* kKeyCreationUncertain =
    "密钥创建结果未确认；可重试原接入，后端先查已有 Key，不会自动再次创建";
// The stored choice lists the models switched off, so this is the case where that list covers the
// whole group.
inline constexpr const char* kNoModelsChosen = "这个分组的模型都取消了，至少选一个再接入";
inline constexpr const char* kEngineUnverified = "引擎未确认导入和模型目录，未标记完成";
inline constexpr const char* kNoImageApp = "当前环境不能导入生图软件";
inline constexpr const char* kNotImageChannel = "这个分组不是生图渠道，请导入 Magpie";
inline constexpr const char* kClientMissing = "没有检测到 Cherry Studio，请先安装";
// Ends in a colon and has no placeholder: the cause has to be appended after it.
inline constexpr const char* kOpenFailed = "没能打开 Cherry Studio 的导入窗口：";
inline constexpr const char* kPlatformUnsupported = "暂不支持平台协议 %s，未猜测连接配置";
inline constexpr const char* kImagePlatformUnsupported =
    "暂不支持把平台协议 %s 的生图渠道导入 Cherry Studio";

// Subscription first and the coding tools' models
inline constexpr const char* kBadToolAction = "不支持的工具操作";
inline constexpr const char* kNotPreferable = "这个工具没有订阅优先";
// Returned by prefer and unprefer unless the engine is both a Chainer and a Lister. useSite makes
// the same test but answers with kNoToolModels, since the user asked for a different change there.
inline constexpr const char* kNoChains = "当前环境不能设置订阅优先";
inline constexpr const char* kNoToolModels = "当前环境不能改工具的模型";
// The outdated message of the engine, then why it matters here.
inline constexpr const char* kOutdatedForPrefer = "%s；升级 Magpie 后才能用订阅优先";
// prefer and useSite stop with this when the tool has no row in Magpie's list. unprefer does not:
// with no row it skips setting the model back and still removes the chain and the receipt.
inline constexpr const char* kToolMissing = "Magpie 没有在这台电脑上找到这个工具";
// "Claude" or "ChatGPT".
inline constexpr const char* kNoSubscription = "Magpie 没有读到这台电脑上的%s订阅";
// "claude-max / claude-pro" or "openai-pro".
inline constexpr const char* kNoPairing =
    "还没有同厂商的Velloran专线导入 Magpie，或它和订阅没有同一个模型；先把 %s 这类专线导入 Magpie";
// The family's words (" Claude ", "可用", ...).
inline constexpr const char* kNoSiteOffer = "还没有%s的专线导入 Magpie，不能换成Velloran";
// The model put back (or kToolOwnDefault), then the cause.
inline constexpr const char* kToolNotRestored = "没能把工具设回原来的模型（%s）：%w";
// A fragment, not a sentence: putBack places it in the brackets of kToolNotRestored when the
// receipt's `before` is empty.
inline constexpr const char* kToolOwnDefault = "工具自己的默认";
// Set only on rows running on their receipt's chain. With chain "x-1", the model "group/x-1[1m]"
// loses its variant and matches as 6 + 3 characters; a receipt of mode `use` has no chain and
// never matches.
inline constexpr const char* kPreferredDetail = "订阅优先 · Velloran";
// A missing prefer.json counts as no receipts and does not lead here. The promise that no tool was
// changed holds because prefer and useSite read the file before they call SetTool.
inline constexpr const char* kPreferUnreadable =
    "订阅优先的本地记录 prefer.json 读不出来，没有改动任何工具；修好或移走这个文件后再试";

// Drawing through Magpie Image
inline constexpr const char* kNoDrawer = "当前环境不能设置 Magpie Image";
inline constexpr const char* kNoSketch = "当前环境不能用 Magpie Image 画图";
inline constexpr const char* kBadDrawAction = "不支持的生图操作";
inline constexpr const char* kNoSuchImageModel = "这个分组没有这个生图模型";
inline constexpr const char* kNoImagePermission = "这个分组没有生图权限";
inline constexpr const char* kNotDrawable = "Magpie Image 还不能用这个分组的协议生图";
// The outdated message of the engine, then what to do.
inline constexpr const char* kOutdatedForDraw = "%s；点“一键升级 Magpie”换成最新版后再接入";
inline constexpr const char* kNoImageModel = "这个分组没有列出生图模型";
inline constexpr const char* kNotDrawing = "Magpie Image 现在不是用Velloran的这个分组生图";
inline constexpr const char* kDrawUnreadable =
    "生图的本地记录 magpie-image.json 读不出来，没有改动 Magpie Image；修好或移走这个文件后再试";
// The note for the coding tools, line by line; the group's name and the model fill
// the second line.
inline constexpr const char* kNoteTitle = "## 生图";
// Both placeholders are %s, so swapped arguments would go unnoticed until the note is read. The
// literals join without a separator, which is why the first two end in a space.
inline constexpr const char* kNoteUse =
    "- 用户要画图或改图时，调用 MCP 服务 magpie-image 的 generate_image，图存进项目的 "
    "generated-images/。它现在用Velloran专线「%s」的 "
    "%s；generate_image 没有选模型的参数，换模型请用户在Velloran里换。";
// Excludes the line after it: this one assumes gpt-image-2 works in Codex on this computer, the
// other that it does not, so a note holding both would contradict itself.
inline constexpr const char* kNoteCodexDraws =
    "- 用户点名要 gpt-image-2 时，在 Codex 里改用 Codex 自带的生图工具。";
inline constexpr const char* kNoteCodexCannot =
    "- 不要用 Codex 自带的生图工具：这台电脑没有接入 gpt-image-2 专线，它会失败。";
inline constexpr const char* kNoteOneTool = "- 一次只用一个生图工具，不要两个都画。";

}  // namespace vel::app::msg
