// The board host's socket: accepts clients, serves their requests on request threads, carries upcalls.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ryx::boardhost {

class Server {
 public:
  Server();
  ~Server();
  bool Start(const std::string& path, std::string* error);
  void Stop();

  struct Connection;
  struct Process;

 private:
  void AcceptLoop();
  void ConnectionLoop(std::shared_ptr<Connection> c);

  std::string path_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> connection_threads_;
  std::vector<std::weak_ptr<Connection>> connections_;
  std::map<uint64_t, std::weak_ptr<Process>> processes_;
  std::atomic<bool> stopping_{false};
};

}  // namespace ryx::boardhost
