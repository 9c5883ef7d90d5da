// A minimal HTTP client for the Wine suite (tests/windows/wine_suite.py). The HUD serves only
// connections whose other end belongs to its own user, and under Wine only a Windows process
// has an owner that the connection table names: a Linux curl is a stranger there. This one is
// a Windows process: it sends the request given in hexadecimal and writes every byte of the
// reply to standard output until the server closes. Exit status 0 when the server closed in
// order, 3 when it reset the connection, 1 when it could not be reached.
// Usage: http_client.exe PORT HEX_REQUEST
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <io.h>

#include <winsock2.h>
#include <ws2tcpip.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: http_client.exe PORT HEX_REQUEST\n", stderr);
    return 2;
  }
  std::string request;
  for (const char* hex = argv[2]; hex[0] != '\0' && hex[1] != '\0'; hex += 2) {
    request.push_back(static_cast<char>(std::strtol(std::string(hex, 2).c_str(), nullptr, 16)));
  }
  WSADATA data{};
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
  SOCKET server = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  for (std::size_t sent = 0; sent < request.size();) {
    const int n = send(server, request.data() + sent, static_cast<int>(request.size() - sent), 0);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  _setmode(_fileno(stdout), _O_BINARY);
  char buffer[16384];
  int n = 0;
  while ((n = recv(server, buffer, sizeof buffer, 0)) > 0) {
    std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout);
  }
  std::fflush(stdout);
  closesocket(server);
  WSACleanup();
  return n < 0 ? 3 : 0;
}
