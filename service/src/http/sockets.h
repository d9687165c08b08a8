#pragma once

// The few socket calls of the HTTP layer outside Asio (address parsing), on both systems: Berkeley sockets, or Winsock (which
// Asio has already started) under the same names.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#ifndef SHUT_RDWR
#define SHUT_RDWR SD_BOTH
#endif
// Winsock raises no signal on a closed peer and takes no per-call non-blocking flag.
#define MSG_NOSIGNAL 0
#define MSG_DONTWAIT 0
inline int closeSocket(SOCKET s) {
    return ::closesocket(s);
}
inline int poll(pollfd* fds, unsigned long n, int timeoutMs) {
    return ::WSAPoll(fds, n, timeoutMs);
}
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

inline int closeSocket(int s) {
    return ::close(s);
}
#endif
