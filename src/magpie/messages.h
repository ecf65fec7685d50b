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
inline constexpr const char* kExitedEarly = "Magpie 启动后提前退出";
inline constexpr const char* kNotUpInTime = "Magpie 没有在 %d 秒内启动；手动打开 Magpie 后重试";
inline constexpr const char* kCannotStart = "无法启动 Magpie";
inline constexpr const char* kCannotOpen = "无法打开 Magpie";
inline constexpr const char* kSettingsJSON = "读不懂 Magpie 的设置文件 settings.json，没有改它";
inline constexpr const char* kSettingsNotWritten = "写不进 Magpie 的设置文件 settings.json：%w";
inline constexpr const char* kBackupFailed = "没能先备份 Magpie 的设置：%w";

// Commands
inline constexpr const char* kCommandTimedOut = "Magpie %s 没有及时完成";
inline constexpr const char* kCommandFailedWith = "Magpie %s 失败：%s";
inline constexpr const char* kCommandFailed = "Magpie %s 失败";

// Importing a provider
inline constexpr const char* kProviderIncomplete = "接入信息不完整或身份无效";
inline constexpr const char* kKeyInvalid = "密钥包含无效字符";
inline constexpr const char* kEndpointUnsafe = "接入端点不安全，未发送密钥";
inline constexpr const char* kMixedOrigins = "模型、余额和模型清单端点必须同源，未发送密钥";
inline constexpr const char* kNoEndpoint = "缺少模型推理端点";
inline constexpr const char* kBadModel = "模型标识无效";
inline constexpr const char* kSettingsFailed = "已导入 Magpie，但余额与模型清单设置未写入：%w";
inline constexpr const char* kModelsNotListed = "已导入 Magpie，但网关还没有列出这些模型";
inline constexpr const char* kNoWiringYet =
    "已导入 Magpie，模型已就绪；但这个版本还不能自动接入编程工具，请在 Magpie 里手动选择模型";

// Magpie's window
inline constexpr const char* kUnknownView = "不支持的引擎页面";
inline constexpr const char* kIsolatedWindow = "隔离测试环境不打开 Magpie 窗口";

// Installing and upgrading Magpie
inline constexpr const char* kCannotInstallHere = "这台电脑不能一键安装 Magpie，请从官网下载";
inline constexpr const char* kFeedUnreadable = "读不到 Magpie 的最新版本：%w";
inline constexpr const char* kFeedStatus = "HTTP %d";
inline constexpr const char* kFeedTooLarge = "版本信息超过 1 MiB";
inline constexpr const char* kBadFeed = "版本信息格式不对";
inline constexpr const char* kNoAsset = "Magpie 官网没有给出这台电脑能用的版本或校验值，没有安装";
inline constexpr const char* kNotPlaced = "没能放进安装目录：%w";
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

// Abilities that arrive with later versions
inline constexpr const char* kNoRestoreYet = "这个版本还不能把编程工具改回它自己的默认设置";
inline constexpr const char* kNoRestartYet = "这个版本还不能自动重启桌面应用，请手动退出后再打开";

}  // namespace vel::magpie::msg
