#pragma once
// The stop signals: an interrupt (Ctrl+C) or a termination (the console or
// terminal closing, logoff, shutdown, kill).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace zelvar::platform {

// Catches the stop signals for as long as it lives, so that none of them ends
// the process by itself: the first one completes wait(), later ones are
// absorbed. POSIX: SIGINT, SIGTERM and SIGHUP. Windows: Ctrl+C, Ctrl+Break,
// and the closing of the console window, logoff and shutdown; for the last
// three the process is kept alive until it ends itself after its orderly stop.
class StopSignals {
 public:
  explicit StopSignals(boost::asio::any_io_executor ex);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Completes at the first stop signal, at once when one came already.
  boost::asio::awaitable<void> wait();

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

// Undoes an inherited "ignore Ctrl+C", first thing at start: on Windows a
// parent that ignores it (start /b of the command prompt does) hands that on
// to the programs it starts, and the bridge could then not be stopped with
// Ctrl+C. POSIX: nothing to do, since StopSignals takes SIGINT over whatever
// the parent left.
void receiveInterrupts();

// The events that can stop the program, for tests of the handling: the
// console or terminal window closing, logoff and shutdown cannot be caused
// from a test (nor under Wine), so they are delivered to the program's own
// handler the way the system would.
enum class stopEvent { interrupt, breakKey, closeWindow, logoff, shutdown, terminate };

// Delivers e as the system would: POSIX raises SIGINT (interrupt), SIGHUP
// (closeWindow, logoff) or SIGTERM (shutdown, terminate); Windows calls the
// console control handler with CTRL_C_EVENT, CTRL_BREAK_EVENT,
// CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT or CTRL_SHUTDOWN_EVENT, the last three
// on a thread of their own that the handler then holds, as Windows does.
// False when e does not exist on this platform.
bool deliverStopEvent(stopEvent e);

}  // namespace zelvar::platform
