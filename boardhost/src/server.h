// The board host's socket. One manager thread accepts connections, waits for their hello (with a time-out),
// watches client processes end, carries out the clock wakes they post and keeps the pool of serving
// threads. The serving threads wait together on every connection that said hello, each connection armed
// for one thread at a time: a request is served on a thread that already exists, its upcalls travel on its
// own connection, and an idle connection costs no thread. The pool grows while requests wait long and
// shrinks back when the extra threads idle. Every table a client can grow has a bound, per client and for
// all; past one the client is refused.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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
  struct Worker;

 private:
  void ManagerLoop();
  void AcceptAll();
  void Hello(int fd);
  void Refuse(int fd, uint64_t seq, NTSTATUS status);
  void ClientEnded(pid_t pid);
  void ExpirePending();
  std::shared_ptr<ClientRecord> RecordFor(pid_t pid, uint32_t prefix, int sock, NTSTATUS* status);
  void Watch(int epoll_fd, int fd, uint64_t tag, uint32_t events);

  bool StartWorker();
  static void* WorkerThread(void* arg);
  void WorkerLoop(Worker* w);
  bool ServeOne(Connection* c);
  void Rearm(Connection* c);
  void CloseConnection(Connection* c);
  void JoinFinished();

  ServerLimits limits_;
  std::string path_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;  // the manager's: listen socket, pending hellos, client processes, kicks
  int kick_fd_ = -1;   // eventfd: stop, or the pool wants a look
  int serve_fd_ = -1;  // the serving threads': every connection that said hello, and the stop signal
  int stop_workers_fd_ = -1;
  std::thread manager_;
  std::atomic<bool> stopping_{false};
  bool started_ = false;
  Time accept_paused_until_ = 0;

  std::atomic<int> workers_{0};       // serving threads alive
  std::atomic<int> idle_workers_{0};  // of those, waiting for a request
  std::atomic<int> requests_{0};

  mutable std::mutex mu_;  // everything below
  std::map<int, Pending> pending_;
  std::map<pid_t, int> pending_per_peer_;
  uint64_t next_connection_ = 1;
  std::map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::map<std::pair<pid_t, uint64_t>, std::weak_ptr<Process>> processes_;
  std::map<pid_t, std::shared_ptr<ClientRecord>> records_;
  std::vector<std::unique_ptr<Worker>> running_;
  std::vector<std::unique_ptr<Worker>> finished_;
  WakeId drained_ = NewWakeId();
};

}  // namespace ryx::boardhost
