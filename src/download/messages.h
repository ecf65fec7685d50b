/*
 * Fixed texts and printf-style patterns for the errors of downloads and installs. The arguments
 * must match the placeholders: in MacApp, %s takes text such as a bundle name, and %w takes an
 * Error to wrap.
 */
#pragma once
// What downloads and installs tell the user, word for word.

namespace vel::download::msg {

inline constexpr char kNoChecksum[] = "没有可用的校验值，没有安装";
inline constexpr char kBadAddress[] = "下载地址无效";
inline constexpr char kFolderNotWritable[] = "不能写入安装目录：%w";
inline constexpr char kRequestFailed[] = "下载失败：%w";
inline constexpr char kBadStatus[] = "下载失败：HTTP %d";
inline constexpr char kCopyFailed[] = "下载中断：%w";
inline constexpr char kStalled[] = "下载卡住了：%d 秒没有收到数据，请检查网络后再试";
inline constexpr char kCancelled[] = "已取消下载";
inline constexpr char kWrongSize[] = "下载的文件大小不对（%d / %d 字节），没有安装";
inline constexpr char kWrongSum[] = "下载的文件与官方校验值不符，没有安装";
inline constexpr char kWrongSumMirror[] = "从镜像下载的文件与官方校验值不符，没有安装";
inline constexpr char kUnzipFailed[] = "解压失败：%s";
inline constexpr char kBundleMissing[] = "下载的文件里没有 %s";
// Reads the same as kNotPlaced, but ends in a tool's first output line.
inline constexpr char kNotPlacedOutput[] = "没能放进应用程序：%s";
inline constexpr char kNotPlaced[] = "没能放进应用程序：%w";

}  // namespace vel::download::msg
