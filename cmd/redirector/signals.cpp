#include "redirector/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

namespace hopgate::redirector {
namespace {

sigset_t ServiceSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

SignalQueue::SignalQueue() {
  // A signal that is ignored (SIG_IGN, e.g. SIGINT for a background job of a non-interactive
  // shell, or SIGHUP under nohup) is discarded before it could reach the signalfd. Take the three
  // over: they are delivered, and until Subscribe one that was ignored stays without effect.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) {
      ignored_.insert(sig);
      signal(sig, SIG_DFL);
    }
  }
  sigset_t set = ServiceSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal_fd_.Reset(signalfd(-1, &set, SFD_CLOEXEC));
  event_fd_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  stop_fd_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  watcher_ = std::thread([this] { watch(); });
}

SignalQueue::~SignalQueue() {
  uint64_t one = 1;
  (void)!write(stop_fd_.Get(), &one, sizeof one);
  watcher_.join();
}

void SignalQueue::Subscribe() {
  std::lock_guard lock(mu_);
  subscribed_ = true;
}

int SignalQueue::Take() {
  std::lock_guard lock(mu_);
  const int sig = pending_;
  if (sig != 0) {
    pending_ = 0;
    uint64_t v;
    (void)!read(event_fd_.Get(), &v, sizeof v);
  }
  return sig;
}

void SignalQueue::watch() {
  for (;;) {
    pollfd fds[2] = {{signal_fd_.Get(), POLLIN, 0}, {stop_fd_.Get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    if (read(signal_fd_.Get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const int sig = static_cast<int>(info.ssi_signo);
    std::lock_guard lock(mu_);
    if (!subscribed_) {
      if (ignored_.contains(sig) || sig == SIGHUP) continue;
      // Not subscribed yet: the signal takes its default effect, which ends the process.
      signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      raise(sig);
      continue;
    }
    if (pending_ != 0) continue;  // the queue holds one signal; this one is dropped
    pending_ = sig;
    uint64_t one = 1;
    (void)!write(event_fd_.Get(), &one, sizeof one);
  }
}

int SignalQueue::Peek() {
  std::lock_guard lock(mu_);
  return pending_;
}

void HoldHangups() {
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hup, nullptr);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
  }
  return "unknown";
}

}  // namespace hopgate::redirector
