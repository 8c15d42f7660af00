// The board host's socket. One manager thread accepts connections, waits for their hello (with a time-out),
// watches client processes end and carries out the clock wakes they post; each connection that said hello
// is served by a thread of its own, made once, which also carries the upcalls of its requests. Every
// table a client can grow has a bound, per client and for all; past one the client is refused.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ryx/boardhost/host.h"
#include "ryx/clock.h"

namespace ryx::boardhost {

class Server {
 public:
  Server();
  ~Server();
  bool Start(const std::string& path, const ServerLimits& limits, std::string* error);
  void Stop();
  ServerStats Stats() const;

  struct Connection;
  struct Process;
  struct ClientRecord;
  struct Pending;

 private:
  void ManagerLoop();
  void HandleEvent(int kind, uint64_t value);
  void AcceptAll();
  // Keeps a descriptor aside for a connection that comes when there is no other.
  void KeepReserve();
  void Hello(int fd);
  // Answers a hello with a refusal and closes the connection.
  void Refuse(int fd, uint64_t seq, NTSTATUS status, std::string_view why = {});
  void ClientEnded(pid_t pid);
  // Under mu_: the process's clock slots no longer count and its end is no longer watched.
  void DropRecord(std::map<pid_t, std::shared_ptr<ClientRecord>>::iterator it);
  void JoinFinished();
  // Under mu_: a connection of pid went.
  void ConnectionGone(pid_t pid);
  void ExpirePending();
  // Under mu_: a pending connection no longer holds the virtual clock; the timer for the next hold's end.
  void ReleaseHold(Pending& p);
  void ArmHoldTimer();
  bool StartServing(Connection* c);
  static void* ServingThread(void* arg);
  void Serve(Connection* c);
  // The clock record of a client process, made at its first hello; null with the status (and, when it is the
  // host's descriptor limit, the words) to refuse it with.
  std::shared_ptr<ClientRecord> RecordFor(pid_t pid, uint32_t prefix, int sock, NTSTATUS* status,
                                          std::string_view* why);
  void Watch(int fd, uint64_t tag, uint32_t events);
  void Unwatch(int fd);

  ServerLimits limits_;
  std::string path_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int kick_fd_ = -1;  // eventfd: stop, or a serving thread finished
  int hold_timer_fd_ = -1;  // timerfd: a pending connection's hold of the virtual clock ends
  int reserve_fd_ = -1;     // the descriptor a connection takes when the host has no other (it is refused)
  std::thread manager_;
  std::atomic<bool> stopping_{false};
  bool started_ = false;
  Time accept_paused_until_ = 0;

  mutable std::mutex mu_;  // everything below
  std::map<int, Pending> pending_;
  std::map<pid_t, int> pending_per_peer_;
  uint64_t next_connection_ = 1;
  std::map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::vector<std::unique_ptr<Connection>> finished_;
  std::map<std::pair<pid_t, uint64_t>, std::weak_ptr<Process>> processes_;
  // Connections by the kernel's pid: a process is what the kernel says, whatever tokens its hellos name.
  std::map<pid_t, int> connections_per_pid_;
  std::map<pid_t, std::shared_ptr<ClientRecord>> records_;
  WakeId drained_ = NewWakeId();
  std::atomic<int> requests_{0};
};

}  // namespace ryx::boardhost
