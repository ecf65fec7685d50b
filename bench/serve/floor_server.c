/* The floor for serve mode's start-up: the least a loopback HTTP server can do.
   It listens on 127.0.0.1:PORT, prints one line, and answers every request on every
   connection with a fixed 200. Started exactly as the program is in the benchmark.

     floor_server --port PORT */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--port") == 0) port = atoi(argv[i + 1]);
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons((unsigned short)port);
  if (fd < 0 || bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(fd, 64) != 0) {
    perror("floor_server");
    return 1;
  }
  printf("serving at http://127.0.0.1:%d/\n", port);
  fflush(stdout);
  static const char answer[] =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nok\n";
  char buf[16384];
  for (;;) {
    int c = accept(fd, NULL, NULL);
    if (c < 0) continue;
    /* One answer per request head read; good enough for GET without a body. */
    for (;;) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      if (write(c, answer, sizeof answer - 1) < 0) break;
    }
    close(c);
  }
}
