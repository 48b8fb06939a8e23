// The service host's entries in the Application event log, under the source portForward. The
// forwarder's own log, portForward.log, never receives them. Windows only.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "service/supervisor.h"

namespace pf::service {

class EventLog {
 public:
  EventLog();
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  void report(Event event, const std::string& text);
  // A failure of the host itself, before or beside supervision.
  void hostFailed(const std::string& text);

 private:
  void write(WORD type, DWORD id, const std::string& text);

  HANDLE source_;
};

}  // namespace pf::service
