// A relay for the end-to-end tests under Wine (tests/windows/e2e.sh): it listens on ADDRESS:PORT
// (ADDRESS 127.0.0.1 when left out) and joins each connection to the program's own
// 127.0.0.1:6874, byte for byte in both directions. The program answers only processes of its
// own user, and under Wine it can see only Windows processes in the TCP table; through this relay
// the tests' Linux clients (and a browser) reach it from a Windows process. Another loopback
// address with port 6874 (127.0.0.2:6874) lets a client keep the Host header the program accepts.
//   quenvar_api_relay.exe [ADDRESS:]PORT

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr u_short kProgramPort = 6874;

sockaddr_in loopback(u_short port, u_long host = INADDR_LOOPBACK) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(host);
  address.sin_port = htons(port);
  return address;
}

// Copies `from` to `to` until `from` ends; then the end is passed on. A reset on either side
// resets both, so that neither peer waits for data that cannot come.
void pump(SOCKET from, SOCKET to) {
  char buffer[65536];
  for (;;) {
    const int n = recv(from, buffer, sizeof buffer, 0);
    if (n == 0) {
      shutdown(to, SD_SEND);
      return;
    }
    if (n < 0) break;
    for (int sent = 0; sent < n;) {
      const int m = send(to, buffer + sent, n - sent, 0);
      if (m <= 0) {
        shutdown(from, SD_BOTH);
        shutdown(to, SD_BOTH);
        return;
      }
      sent += m;
    }
  }
  shutdown(from, SD_BOTH);
  shutdown(to, SD_BOTH);
}

void relay(SOCKET client) {
  SOCKET program = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const sockaddr_in address = loopback(kProgramPort);
  if (program != INVALID_SOCKET &&
      connect(program, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    std::thread back(pump, program, client);
    pump(client, program);
    back.join();
  }
  if (program != INVALID_SOCKET) closesocket(program);
  closesocket(client);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string given = argc == 2 ? argv[1] : "";
  const size_t colon = given.rfind(':');
  const std::string host = colon == std::string::npos ? "127.0.0.1" : given.substr(0, colon);
  const int port = std::atoi(given.c_str() + (colon == std::string::npos ? 0 : colon + 1));
  in_addr ip{};
  if (port <= 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &ip) != 1) {
    std::fprintf(stderr, "usage: quenvar_api_relay [ADDRESS:]PORT\n");
    return 2;
  }
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const sockaddr_in address = loopback(static_cast<u_short>(port), ntohl(ip.s_addr));
  if (listener == INVALID_SOCKET ||
      bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, SOMAXCONN) != 0) {
    std::fprintf(stderr, "quenvar_api_relay: cannot listen on %s:%d (%d)\n", host.c_str(), port,
                 WSAGetLastError());
    return 1;
  }
  for (;;) {
    const SOCKET client = accept(listener, nullptr, nullptr);
    if (client == INVALID_SOCKET) continue;
    std::thread(relay, client).detach();
  }
}
