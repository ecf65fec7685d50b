#pragma once
// What the Cherry Studio integration tells the user, word for word.

namespace vel::cherry::msg {

inline constexpr char kNotFound[] = "没有检测到 Cherry Studio";
inline constexpr char kNoOpener[] = "当前环境不能打开其他应用";
inline constexpr char kNoInstall[] = "这台电脑不能一键安装 Cherry Studio，请从官网下载";
inline constexpr char kNoManifest[] = "读不到 Cherry Studio 的最新版本：%w";
inline constexpr char kNoFile[] = "Cherry Studio 没有给出这台电脑能用的版本或校验值，没有安装";
inline constexpr char kBadManifest[] = "清单格式不对";
inline constexpr char kHttpStatus[] = "HTTP %d";
inline constexpr char kNotRegistered[] = "Cherry Studio 已安装，但没能登记 cherrystudio 链接：%w";
inline constexpr char kNotPlaced[] = "没能放进应用程序：%w";

}  // namespace vel::cherry::msg
