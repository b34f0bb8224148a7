/*
 * The floor: the least a client can do for one power reading. One write of
 * the command line, then poll and read until the prompt has arrived, then
 * the same conversion getPower makes. No time-stamps, no buffers kept between
 * exchanges, no error text: what is left is the cost of the line itself.
 */
#include "bench/floor.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <sys/socket.h>
#include <math.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

static const char kCommand[] = "rdpwr\r\n";
static const char kPrompt[] = "\r\nOK>";
enum { kCommandLength = sizeof kCommand - 1, kPromptLength = sizeof kPrompt - 1 };

/* A network port: one TCP connection with TCP_NODELAY. On a telnet
 * accepter nothing is negotiated; what the server announces at the start
 * is read and dropped until it has been quiet for 200 ms. */
static int floor_connect(const char* url)
{
    char host[256];
    char port[8];
    int telnet = strncmp(url, "rfc2217://", 10) == 0;
    const char* rest = url + (telnet ? 10 : 9);
    const char* colon = strrchr(rest, ':');
    struct addrinfo hints, *found = NULL;
    int fd, on = 1;
    if (!colon || (size_t)(colon - rest) >= sizeof host || strlen(colon + 1) >= sizeof port)
        return -1;
    memcpy(host, rest, (size_t)(colon - rest));
    host[colon - rest] = '\0';
    strcpy(port, colon + 1);
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, port, &hints, &found) != 0)
        return -1;
    fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, found->ai_addr, found->ai_addrlen) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        freeaddrinfo(found);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    freeaddrinfo(found);
    if (telnet) {
        char junk[256];
        struct pollfd p = {fd, POLLIN, 0};
        while (poll(&p, 1, 200) == 1 && read(fd, junk, sizeof junk) > 0) {
        }
    }
    return fd;
}

int floor_open(const char* path)
{
    struct termios tio;
    int fd;
    if (strncmp(path, "rfc2217://", 10) == 0 || strncmp(path, "socket://", 9) == 0)
        return floor_connect(path);
    fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (tcgetattr(fd, &tio) != 0) {
        close(fd);
        return -1;
    }
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&tio, B57600);
    cfsetospeed(&tio, B57600);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void floor_close(int fd)
{
    close(fd);
}

/* Whether the prompt ends the `length` bytes of `reply`. The unit sends
 * nothing behind its prompt, so the end is the only place to look. */
static int ends_with_prompt(const char* reply, size_t length)
{
    return length >= kPromptLength && memcmp(reply + length - kPromptLength, kPrompt, kPromptLength) == 0;
}

double floor_get_power(int fd)
{
    char reply[256];
    size_t length = 0;
    char count[6];

    if (write(fd, kCommand, kCommandLength) != kCommandLength)
        return 100.0;
    while (!ends_with_prompt(reply, length)) {
        struct pollfd p = {fd, POLLIN, 0};
        ssize_t n;
        if (poll(&p, 1, 2000) != 1)
            return 100.0;
        n = read(fd, reply + length, sizeof reply - length);
        if (n <= 0 || (size_t)n == sizeof reply - length)
            return 100.0;
        length += (size_t)n;
    }
    /* from 7, at most 5 characters: the raw count */
    if (length < kCommandLength + kPromptLength)
        return 100.0;
    memcpy(count, reply + kCommandLength, 5);
    count[5] = '\0';
    return floor(atoi(count) / 40.0 * 100.0 + 0.5) / 100.0;
}
