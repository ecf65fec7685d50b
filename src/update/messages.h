/*
 * Holds the updater's user-facing texts, in Chinese, as format strings. Callers such as Open and
 * installMac pass them to err when there is nothing to fill in, or to core::errorf with arguments
 * in placeholder order; %w takes an underlying error. Changing a placeholder means changing its
 * callers too.
 */
#pragma once
// What the updater tells the user, word for word.

namespace vel::update::msg {

inline constexpr char kBadVersion[] = "版本号 %q 不是 1.2.3 的样子";
inline constexpr char kBadRepo[] = "发布仓库 %q 应该写成 owner/name";
inline constexpr char kNoPublicKeySet[] = "设置了发布仓库，却没有发布者公钥";
inline constexpr char kNoDir[] = "没有放下载的地方";
inline constexpr char kBadMirror[] =
    "更新镜像必须是 https 地址，例如 https://mirror.example/velloran/";
inline constexpr char kNoRepo[] = "这个版本没有设置发布地址，不能检查更新";

// Reading the release manifest
inline constexpr char kCheckFailed[] = "没能检查更新：%w";
inline constexpr char kUnreachable[] = "连不上发布地址";
inline constexpr char kBadStatus[] = "发布地址返回 HTTP %d";
inline constexpr char kReadFailed[] = "读更新信息时断开了";
// The unit is part of the text, so the argument counts KiB: a limit of 262144 bytes reads as 256.
inline constexpr char kTooLarge[] = "更新信息超过 %d KiB，已忽略";
// Open also gives this for a key that is not 32 bytes long.
inline constexpr char kNoPublicKey[] = "没有发布者公钥，不能检查更新";
inline constexpr char kBadFormat[] = "更新信息格式不对";
inline constexpr char kBadSignature[] = "更新信息的签名不对，已忽略";
inline constexpr char kNoAssets[] = "更新信息里没有安装文件";
inline constexpr char kBadAsset[] = "更新信息里 %s 的文件不对";
// The value just received comes first, then the one seen before.
inline constexpr char kReplayed[] = "更新信息是旧的（%s，之前已见过 %s），已忽略";

// Downloading and installing
inline constexpr char kNotDownloaded[] = "新版本 %s 没有下载下来：%w";
inline constexpr char kNotReady[] = "新版本还没有下载好";
inline constexpr char kNoDownloadPage[] = "打不开下载页面";
inline constexpr char kCannotWrite[] = "不能写入 %s：%w";
inline constexpr char kWontRun[] = "新版本在这台电脑上运行不了，没有安装：%s";
inline constexpr char kNotThisVersion[] = "下载的程序自称 %q，不是 Velloran %s，没有安装";
inline constexpr char kNotReplaced[] = "没能换上新版本：%w";
inline constexpr char kUnpackFailed[] = "解压新版本失败：%s";
// Also used when the archive holds several .app entries and none has the running bundle's name.
inline constexpr char kNoBundle[] = "新版本里没有 %s";
inline constexpr char kBadCodeSignature[] = "新版本的签名不对，没有安装：%s";
inline constexpr char kOtherDeveloper[] = "新版本不是同一个开发者签的，没有安装：%s";
inline constexpr char kNotRelaunched[] = "新版本已经装好，但没能重新打开 Velloran，请手动打开：%w";

}  // namespace vel::update::msg
