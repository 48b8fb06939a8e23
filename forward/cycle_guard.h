// Connections that come back. A rule whose target leads back to itself, directly or through other
// rules of this process, would relay one client round a cycle of ever new connections until
// descriptors run out.
// The outgoing connections that reach this process's own listening ports are kept here with the
// rules they came through, so that a connection arriving from one of them is known, and one that
// comes back to a rule it already passed is refused before it dials.
//
// Nothing here costs a lock or a system call for a relay whose target port is not one this
// process listens on, nor for an accepted connection while no such outgoing connection exists.
#pragma once

#include <asio/ip/tcp.hpp>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "forward/rule.h"
#include "forward/socket.h"
#include "forward/target.h"

namespace pf::forward {

// `acceptor` listens for a rule: connections to its port may be this process's own.
void noteListening(const asio::ip::tcp::acceptor& acceptor);

// Whether an outgoing connection to one of this process's listening ports is open or being
// made; only then may an accepted connection be one of the process's own.
bool ownConnectionsOpen();

// What a relay knows of a cycle it may be part of: the chain that brought its client's
// connection, when that is one of this process's own, and its connect, when that goes to one of
// this process's listening ports. A relay's frame holds it for the relay's whole life, so it is
// one pointer, and allocates only for such connections.
class CycleTrack {
 public:
  CycleTrack();
  ~CycleTrack();  // withdraws an announced connect that has not connected, forgets a connection
  CycleTrack(const CycleTrack&) = delete;
  CycleTrack& operator=(const CycleTrack&) = delete;

  // Awaited, learns the chain that brought the accepted connection `conn`: the chain of the
  // outgoing connection at its other end when that is one of this process's own. That end's
  // relay may not yet have noted its connection when `conn` is accepted: while a connect to
  // conn's port that began before is still being made, this waits for it (at most half a
  // second, should that connect hang).
  struct Arrival {
    CycleTrack& track;
    Socket& conn;
    bool await_ready() { return track.arrived(conn); }
    bool await_suspend(std::coroutine_handle<> h) { return track.wait(h); }
    void await_resume() { track.waited(); }
  };
  Arrival arrival(Socket& conn) { return {*this, conn}; }

  // The reason a relay of `rule` must not dial its target: its client's connection has come
  // through that rule already. Nothing when it has not.
  std::optional<std::string> cycleReason(const Rule& rule) const;

  // A connect to `target` starts. When its port is one this process listens on, it is
  // announced, so that the accept at the other end waits for it.
  void dialling(const Target& target);

  // The connect made `conn`: an announced one is kept with the chain of its relay, `rule` on
  // top of the chain that brought the client's connection, until closing().
  void connected(const Socket& conn, std::shared_ptr<const Rule> rule);

  // The relay closes the connection its connect made.
  void closing();

 private:
  struct State;
  State& state();
  bool arrived(Socket& conn);  // whether the chain is known now, without waiting
  bool wait(std::coroutine_handle<> h);
  void waited();

  std::unique_ptr<State> state_;
};

}  // namespace pf::forward
