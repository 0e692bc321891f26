#pragma once
// The service's signal handling. SIGINT, SIGTERM and SIGHUP are blocked in every thread (the
// SignalQueue is created before any other thread, which inherit the mask) and read by one watcher
// thread from a signalfd. Until Subscribe, SIGINT and SIGTERM keep their default effect: the
// watcher restores the default disposition and raises the signal again, which ends the process;
// SIGHUP is dropped, so that a reload asked for at the wrong moment (a `systemctl reload`, a log
// rotation) does not kill a service that is still starting. After Subscribe, signals go into a
// queue of capacity one; a signal that arrives while one is waiting is dropped.
#include <mutex>
#include <set>
#include <thread>

#include "base/fd.h"

namespace hopgate::redirector {

class SignalQueue {
 public:
  // REQUIRES: called before any other thread of the process is started.
  SignalQueue();
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // From now on signals are queued instead of taking their default effect.
  void Subscribe();
  // An eventfd that is readable while a signal waits in the queue.
  int Fd() const { return event_fd_.Get(); }
  // Takes the waiting signal, or 0 when none waits.
  int Take();
  // The waiting signal, left in the queue; 0 when none waits.
  int Peek();

 private:
  void watch();

  base::UniqueFd signal_fd_;
  base::UniqueFd event_fd_;  // readable while a signal waits
  base::UniqueFd stop_fd_;   // ends the watcher
  std::mutex mu_;      // guards subscribed_ and pending_
  bool subscribed_ = false;
  int pending_ = 0;
  std::set<int> ignored_;  // ignored when the process started; set before the watcher runs
  std::thread watcher_;
};

// Blocks SIGHUP in the calling thread. Called first thing in main, so that a SIGHUP that comes
// before the SignalQueue exists waits for it (and is dropped there) instead of ending the process.
void HoldHangups();

// "interrupt" for SIGINT, "terminated" for SIGTERM, "hangup" for SIGHUP.
const char* SignalName(int sig);

}  // namespace hopgate::redirector
