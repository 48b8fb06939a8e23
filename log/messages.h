// The fixed texts of the program's log messages, in one place: the code that writes a message and
// the log analyser that reads it back take them from here. Each is a char array, so that it
// joins a std::string with + at the call sites.
#pragma once

#include "log/version.h"

namespace pf::logging::text {

// Start-up and driver.
inline constexpr char kStart[] = "端口转发软件开始运行!";
inline constexpr char kVersion[] = "软件版本" PF_VERSION;
inline constexpr char kConfigReadFailed[] = "读取配置文件错误:";
inline constexpr char kConfigParsed[] = "配置文件解析完成开始进行流量转发!!!";
inline constexpr char kRuleArrow[] = "---->";  // between a rule's listen and target address
inline constexpr char kStarted[] = "开启完成!";
inline constexpr char kTally[] = "当前连接总数:";
// The log file could not be opened (the comma is the full-width U+FF0C).
inline constexpr char kFallback[] = "打开日志文件失败，默认输出到stderr";

// Forwarding. A remark is the listen address, kRemarkArrow and the target address.
inline constexpr char kRemarkArrow[] = " ----> ";
inline constexpr char kListenFailed[] = "无法监听:";
inline constexpr char kListenFailedError[] = ",错误:";
inline constexpr char kAcceptFailed[] = "无法接受请求,错误:";
inline constexpr char kNewConnection[] = "新连接: ";
inline constexpr char kConnectFailed[] = "连接错误:";
inline constexpr char kConnectFailedError[] = "错误:";
inline constexpr char kCopyFailedBytes[] = "拷贝字节数:";
inline constexpr char kCopyFailedError[] = ",数据拷贝错误:错误:";
inline constexpr char kDconnCloseFailed[] = "dconn连接关闭错误!,";
inline constexpr char kSconnCloseFailed[] = "sconn连接关闭错误!,";
inline constexpr char kRelayFinished[] = ",数据交换完毕,时间";
inline constexpr char kRelayFinishedUnit[] = " 秒";
// The close-failed text of bytes a peer never acknowledged: "close: N" and this.
inline constexpr char kUnacknowledgedClose[] = "close: ";
inline constexpr char kUnacknowledged[] = " bytes sent were not acknowledged by the peer";
// Connect-failure texts of this program's own (the rest are the platform's).
inline constexpr char kForwardingLoop[] = "forwarding loop: ";
inline constexpr char kAbandoned[] = "abandoned, the client is gone: ";
// Faults no task should meet: an exception that reached an event loop or a task's end.
inline constexpr char kEventLoopFault[] = "事件循环异常:";
inline constexpr char kTaskFault[] = "任务异常:";

}  // namespace pf::logging::text
