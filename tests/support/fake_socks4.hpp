#pragma once
// FakeSocks4 is a scripted SOCKS4/SOCKS4a proxy on 127.0.0.1 for the replies real servers will
// not make. It records each request's exact bytes and answers with the scripted reply; a granted
// request is relayed to a local port whatever its destination, so destinations are never
// contacted. The destructor closes every connection and joins every thread.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quenvar::test {

class FakeSocks4 {
 public:
  enum class Reply {
    grant,       // status 90, then the bytes are relayed to 127.0.0.1:relayPort
    status,      // the 8-byte reply with `version` as byte 0 and `status` as byte 1
    threeBytes,  // 3 bytes of a reply, then close
    silence,     // reads the request and never answers
    closeAtOnce  // closes without reading
  };

  explicit FakeSocks4(Reply reply, int relayPort = 0, unsigned char status = 91,
                      unsigned char version = 0);
  ~FakeSocks4();
  FakeSocks4(const FakeSocks4&) = delete;
  FakeSocks4& operator=(const FakeSocks4&) = delete;

  int port() const { return port_; }
  // The requests received so far, byte for byte.
  std::vector<std::string> requests() const;
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  Reply reply_;
  int relayPort_;
  unsigned char status_;
  unsigned char version_;
  int listen_ = -1;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace quenvar::test
