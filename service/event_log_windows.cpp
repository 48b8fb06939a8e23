#include "service/event_log_windows.h"

#include "log/utf16.h"
#include "service/messages.h"

namespace pf::service {

EventLog::EventLog() : source_(::RegisterEventSourceW(nullptr, L"portForward")) {}

EventLog::~EventLog() {
  if (source_ != nullptr) ::DeregisterEventSource(source_);
}

void EventLog::report(Event event, const std::string& text) {
  switch (event) {
    case Event::started:
      return write(EVENTLOG_INFORMATION_TYPE, MSG_STARTED, text);
    case Event::restarted:
      return write(EVENTLOG_INFORMATION_TYPE, MSG_RESTARTED, text);
    case Event::exited:
      return write(EVENTLOG_WARNING_TYPE, MSG_EXITED, text);
    case Event::stopped:
      return write(EVENTLOG_INFORMATION_TYPE, MSG_STOPPED, text);
    case Event::checkFailed:
      return write(EVENTLOG_ERROR_TYPE, MSG_CHECK_FAILED, text);
    case Event::checkUnknown:
      return write(EVENTLOG_WARNING_TYPE, MSG_CHECK_UNKNOWN, text);
    case Event::startFailed:
      return write(EVENTLOG_ERROR_TYPE, MSG_START_FAILED, text);
  }
}

void EventLog::hostFailed(const std::string& text) {
  write(EVENTLOG_ERROR_TYPE, MSG_HOST_FAILED, text);
}

void EventLog::write(WORD type, DWORD id, const std::string& text) {
  if (source_ == nullptr) return;
  // The event viewer shows CR LF line ends; the texts are built with LF alone.
  std::string crlf;
  for (const char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const std::wstring wide = logging::toUtf16(crlf);
  const wchar_t* strings[1] = {wide.c_str()};
  ::ReportEventW(source_, type, 0, id, nullptr, 1, 0, strings, nullptr);
}

}  // namespace pf::service
