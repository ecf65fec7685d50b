/*
 * Holds user-facing wording as compile-time constants, so other code picks a text by name and
 * supplies just the variable part. A text without a placeholder can go straight to err(), as in
 * the provider checks, or be set beside a cause, as in App::start; one with placeholders takes its
 * arguments in the order they appear. Some texts also state what has or has not happened, such as
 * the key not being sent, so they are right only on a path where that holds.
 */
#pragma once
// The texts this folder shows to the user, in one place. Patterns with %d, %s or %w
// are filled with core::format / core::wrap.

namespace vel::magpie::msg {

// Finding and running Magpie
inline constexpr const char* kNotInstalled = "没有找到 Magpie；安装后回到Velloran重新检测";
inline constexpr const char* kNotRunning = "Magpie 没有运行";
inline constexpr const char* kPortTaken = "Magpie 的网关端口被其他程序占用";
inline constexpr const char* kGatewayStatus = "Magpie 网关返回 HTTP %d";
inline constexpr const char* kNoVersion = "读不到 Magpie 的版本";
inline constexpr const char* kBusy = "Magpie 正在执行其他操作，状态稍后刷新";
inline constexpr const char* kClosed = "模型引擎已关闭，未自动重新启动";
// Reported when the isolated child has exited and one more hello still finds no gateway; if that
// hello is answered, App::prepare succeeds despite the exit.
inline constexpr const char* kExitedEarly = "Magpie 启动后提前退出";
// %d takes start_wait_ cut down to whole seconds by duration_cast, so a wait of 2500 ms reads as
// 2.
inline constexpr const char* kNotUpInTime = "Magpie 没有在 %d 秒内启动；手动打开 Magpie 后重试";
inline constexpr const char* kCannotStart = "无法启动 Magpie";
// Covers both ways of starting the user's own Magpie, through open and through detach, while
// kCannotStart is for the isolated child. The cause is passed as a separate error, hence no
// placeholder.
inline constexpr const char* kCannotOpen = "无法打开 Magpie";
// Shared by the functions that read and edit the settings text. Its promise that the file is
// unchanged fits them because on failure they return this error in place of an edited document.
inline constexpr const char* kSettingsJSON = "读不懂 Magpie 的设置文件 settings.json，没有改它";
inline constexpr const char* kSettingsNotWritten = "写不进 Magpie 的设置文件 settings.json：%w";
inline constexpr const char* kBackupFailed = "没能先备份 Magpie 的设置：%w";

// Commands
inline constexpr const char* kCommandTimedOut = "Magpie %s 没有及时完成";
// The command word comes first and its last output line second: "import" and "bad key" give
// "Magpie import 失败：bad key". Both are %s, so swapped arguments would still fill the pattern but
// read wrongly.
inline constexpr const char* kCommandFailedWith = "Magpie %s 失败：%s";
inline constexpr const char* kCommandFailed = "Magpie %s 失败";

// Importing a provider
inline constexpr const char* kProviderIncomplete = "接入信息不完整或身份无效";
inline constexpr const char* kKeyInvalid = "密钥包含无效字符";
inline constexpr const char* kEndpointUnsafe = "接入端点不安全，未发送密钥";
// Like kEndpointUnsafe, this says the key was not sent, so validateProvider has to run before
// importLink puts the key into a link.
inline constexpr const char* kMixedOrigins = "模型、余额和模型清单端点必须同源，未发送密钥";
inline constexpr const char* kNoEndpoint = "缺少模型推理端点";
inline constexpr const char* kBadModel = "模型标识无效";
// Reports a half-finished job: the import stands and only the settings after it failed.
inline constexpr const char* kSettingsFailed = "已导入 Magpie，但余额与模型清单设置未写入：%w";
inline constexpr const char* kModelsNotListed = "已导入 Magpie，但网关还没有列出这些模型";
inline constexpr const char* kModelListUnreadable = "读不懂 Magpie 网关的模型清单";

// Magpie's window
inline constexpr const char* kUnknownView = "不支持的引擎页面";
inline constexpr const char* kIsolatedWindow = "隔离测试环境不打开 Magpie 窗口";

// Chains
inline constexpr const char* kChainUnreadable = "读不到 Magpie 的路由组";
inline constexpr const char* kChainNotAdded = "没能在 Magpie 里建路由组：%s";
inline constexpr const char* kChainNotSet = "没能设置 Magpie 的路由组：%s";
inline constexpr const char* kChainNotRemoved = "没能删掉 Magpie 的路由组：%s";
inline constexpr const char* kUnknownTool = "不认识这个工具";
inline constexpr const char* kToolNotSet = "没能设置 %s：%s";

// Coding tools
inline constexpr const char* kToolsRow = "本机工具";
// Ends in a colon with no placeholder, so the reason has to be appended to it.
inline constexpr const char* kToolsUnreadable = "读不到 Magpie 检测到的工具：";
inline constexpr const char* kNothingServed = "Magpie 网关还没有列出Velloran的模型";
inline constexpr const char* kNoToolDetected =
    "没有检测到 Claude Code、Codex 等编程工具；装好后点重新接入";
inline constexpr const char* kNoFamilyLine = "还没有 %s 的专线，没换";
inline constexpr const char* kNothingSuits = "Velloran的模型里没有适合它的";
inline constexpr const char* kAddedToMenu = "默认模型没变，Velloran的模型已加进它的模型菜单";
inline constexpr const char* kDesktopConfigured =
    "已配置 Code 页和英文渠道名；完全退出 Claude 后重开生效";
inline constexpr const char* kNotRestored = "没能还原：%s";

// Claude Desktop's profiles
inline constexpr const char* kDesktopNotSiteModel =
    "Claude Desktop 只能一键接入已导入的 velloran Claude 模型";
inline constexpr const char* kDesktopNotServed =
    "Magpie 尚未提供所选 Claude 模型，没有更改桌面端配置";
inline constexpr const char* kDesktopReceiptUnreadable =
    "读不懂之前的 Claude Desktop 还原记录，没有覆盖";
inline constexpr const char* kDesktopWiringFailed = "接入 Claude Desktop 失败：%s";
inline constexpr const char* kDesktopNoProfile =
    "没有找到 Claude Desktop 的网关配置；请先在 Magpie 接入 Claude Desktop";
inline constexpr const char* kDesktopBadApplied = "Claude Desktop 没有有效的已应用配置";
inline constexpr const char* kDesktopNotJSON = "Claude Desktop 配置不是有效 JSON，未覆盖：%s";
inline constexpr const char* kDesktopNotGateway = "Claude Desktop 当前不是网关配置，没有改它";
inline constexpr const char* kDesktopModelsUnreadable =
    "读不到 Magpie 提供给 Claude Desktop 的模型清单";
inline constexpr const char* kDesktopModelNotListed =
    "Claude Desktop 的模型列表没有所选模型；请在 Magpie 的 Claude Desktop 模型列表勾选它，再重试";
inline constexpr const char* kDesktopNoBackup = "无法备份 Claude Desktop 配置：%w";
inline constexpr const char* kDesktopNotWritten = "无法写入 Claude Desktop 显示名：%w";
// Restoring has two parts, and this is for the case where the display names are back but the
// gateway wiring is not.
inline constexpr const char* kDesktopStillWired = "显示名已还原，但 Claude 网关接入尚未还原：%s";

// Desktop apps
inline constexpr const char* kNoDesktopApp = "这个工具没有桌面版";
inline constexpr const char* kNoDesktopHere = "这个系统上没有它的桌面版";
inline constexpr const char* kDesktopAppMissing = "没有找到它的桌面版";
inline constexpr const char* kDesktopAppStays =
    "它没有退出，可能有进行中的任务；请在它里面手动退出后再打开";
inline constexpr const char* kIsolatedRestart = "隔离测试环境不重启真实的应用";
inline constexpr const char* kRestartFailed = "没能重启：%s";

// Installing and upgrading Magpie
inline constexpr const char* kCannotInstallHere = "这台电脑不能一键安装 Magpie，请从官网下载";
inline constexpr const char* kFeedUnreadable = "读不到 Magpie 的最新版本：%w";
inline constexpr const char* kFeedStatus = "HTTP %d";
// The limit is spelled out in the text, so a change of the limit must be made here too.
inline constexpr const char* kFeedTooLarge = "版本信息超过 1 MiB";
inline constexpr const char* kBadFeed = "版本信息格式不对";
inline constexpr const char* kNoAsset = "Magpie 官网没有给出这台电脑能用的版本或校验值，没有安装";
inline constexpr const char* kNotPlaced = "没能放进安装目录：%w";
// Adjacent literals join with nothing between them, so the space that ends the first piece has to
// stay. %s follows 请 and needs a verb phrase without closing punctuation, the form the kQuitHint
// texts below have.
inline constexpr const char* kNotQuit =
    "新版本已装好，但正在运行的 Magpie "
    "没有退出（可能有进行中的请求）；请%s，再回Velloran点“重新检测”";
inline constexpr const char* kQuitHintMac = "点屏幕顶部菜单栏里的 Magpie 图标，退出 Magpie";
inline constexpr const char* kQuitHintWindows = "右键任务栏右下角的 Magpie 图标，退出 Magpie";
inline constexpr const char* kQuitHintOther = "从托盘图标退出 Magpie，或关掉运行它的终端";
inline constexpr const char* kNotStarted = "Magpie 已装好，但没能启动：%w";
inline constexpr const char* kNoMenuEntry = "Magpie 已装好，但没能登记 magpie 链接：%w";

// Magpie Image
inline constexpr const char* kBadImageModel = "生图模型的名字无效";
inline constexpr const char* kPictureBroken = "Magpie 交回来的图片损坏了";
inline constexpr const char* kNotAPicture = "Magpie 交回来的不是图片";
inline constexpr const char* kNoPicture = "Magpie 没有把图片交回来";
inline constexpr const char* kNotDrawn = "没有画出来：%s";
inline constexpr const char* kImageModelNotSet = "没能把 Magpie 的生图模型设成它：%w";
inline constexpr const char* kImageModelNotRestored = "没能还原 Magpie 的生图模型：%w";
inline constexpr const char* kLibraryUnreadable = "读不到 Magpie 的工具库：%s";
inline constexpr const char* kInstructionsUnreadable = "读不到 Magpie 的共享说明：%s";
inline constexpr const char* kInstructionsTooLong = "共享说明太长，没有改动";
inline constexpr const char* kInstructionsNotWritten = "没能写进 Magpie 的共享说明：%s";
inline constexpr const char* kInstructionsNoBackup = "没能先备份 Magpie 的共享说明：%w";
inline constexpr const char* kReadersNotRestored = "没能把读共享说明的编程工具还原：%s";
inline constexpr const char* kImageToolNotRemoved = "没能从编程工具里拿掉 Magpie Image：%s";
inline constexpr const char* kNoSettingsFolder = "找不到 Magpie 的设置文件夹（没有用户主目录）";
inline constexpr const char* kNoDrawingTool =
    "没有检测到能装 Magpie Image 的编程工具（Codex、Claude Code、Grok Build 等）；装好后点重新接入";
inline constexpr const char* kNoteRow = "给 AI 的生图说明";
// The tools' names, joined with "、", come first.
inline constexpr const char* kNoteUnread =
    " 读不到给 AI 的生图说明，在它里面要说“用 magpie-image 画”";

}  // namespace vel::magpie::msg
