// Peers on 127.0.0.1 for the network tests: Debian's ser2net in front of a
// device, and a bare listener.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace opm_test {

// A TCP port of 127.0.0.1 that was free a moment ago.
inline int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// Whether something listens on 127.0.0.1:`port` (the kernel's table: no
// connection is made to find out).
inline bool listening(int port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A")
            return true;
    }
    return false;
}

// A listening socket on 127.0.0.1; the kernel completes connections to it
// whether or not they are accepted.
class Listener {
public:
    ~Listener() { stop(); }
    bool start()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               ::listen(fd, 8) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
               (number = ntohs(address.sin_port)) > 0;
    }
    int port() const { return number; }
    // The next connection, or -1 once stopped.
    int acceptOne() { return ::accept(fd, nullptr, nullptr); }
    void stop()
    {
        if (fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            fd = -1;
        }
    }

private:
    int fd = -1;
    int number = 0;
};

// ser2net (-n: in the foreground) with one accepter on a free port of
// 127.0.0.1 in front of `device`: "rfc2217" (telnet with the COM-PORT
// option) or "socket" (raw TCP). Ended by its PID.
class Ser2net {
public:
    Ser2net(std::string protocol, std::string device) : protocol(std::move(protocol)), device(std::move(device))
    {
        char pattern[] = "/tmp/opm-ser2net-XXXXXX";
        if (::mkdtemp(pattern))
            folder = pattern;
    }
    ~Ser2net()
    {
        stop(SIGTERM);
        std::remove((folder + "/ser2net.yaml").c_str());
        std::remove((folder + "/ser2net.log").c_str());
        ::rmdir(folder.c_str());
    }

    // Starts it (on the port of the last start, if any) and waits until it
    // listens; false when it ended first or took 20 s.
    bool start()
    {
        if (port <= 0)
            port = freePort();
        const std::string config = folder + "/ser2net.yaml";
        {
            std::ofstream out(config);
            out << "%YAML 1.1\n---\nconnection: &unit\n  accepter: "
                << (protocol == "rfc2217" ? "telnet(rfc2217),tcp," : "tcp,") << "127.0.0.1," << port
                << "\n  connector: serialdev," << device << ",57600n81,local\n";
        }
        const std::string log = folder + "/ser2net.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::string pidFile = folder + "/ser2net.pid";
        const char* argv[] = {"ser2net", "-n", "-c", config.c_str(), "-P", pidFile.c_str(), nullptr};
        // Debian puts it in /usr/sbin, which a user's PATH may lack.
        const char* program = ::access("/usr/sbin/ser2net", X_OK) == 0 ? "/usr/sbin/ser2net" : "ser2net";
        const int failed = posix_spawnp(&pid, program, &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) {
            pid = -1;
            return false;
        }
        for (int i = 0; i < 2000; ++i) {
            if (listening(port))
                return true;
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Ends it without a word to its clients.
    void kill() { stop(SIGKILL); }
    std::string url() const { return protocol + "://127.0.0.1:" + std::to_string(port); }
    std::string errors() const
    {
        std::ifstream in(folder + "/ser2net.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    void stop(int signal)
    {
        if (pid > 0) {
            ::kill(pid, signal);
            int status = 0;
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
    }

    std::string protocol;
    std::string device;
    std::string folder;
    int port = -1;
    pid_t pid = -1;
};

}  // namespace opm_test
