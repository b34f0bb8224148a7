#include "link/Platform.h"

#include <boost/asio/error.hpp>

#include <cctype>
#include <cstdint>
#include <cstdlib>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/serial.h>
#endif
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace opm {
namespace platform {

std::string comPortDeviceName(const std::string& name)
{
    // "COM" in any case, then a number without a leading zero.
    if (name.size() < 4)
        return name;
    for (std::size_t i = 0; i < 3; ++i)
        if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i])
            return name;
    if (name[3] == '0')
        return name;
    for (std::size_t i = 3; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9')
            return name;
    if (name.size() == 4)
        return name;
    return "\\\\.\\" + name;
}

namespace {

// The resolver's codes, the same on every system: the name is unknown.
bool nameNotResolved(const boost::system::error_code& error)
{
    return error == boost::asio::error::host_not_found || error == boost::asio::error::host_not_found_try_again ||
           error == boost::asio::error::no_data || error == boost::asio::error::no_recovery ||
           error == boost::asio::error::service_not_found;
}

constexpr int kKeepAliveIdleSeconds = 5;
constexpr int kKeepAliveIntervalSeconds = 2;
constexpr int kKeepAliveProbes = 3;

}  // namespace

#ifdef _WIN32

namespace {

std::wstring toWide(const std::string& text)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (size <= 1)
        return std::wstring();
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
    out.resize(static_cast<std::size_t>(size) - 1);
    return out;
}

}  // namespace

std::string deviceToOpen(const std::string& name)
{
    return comPortDeviceName(name);
}

std::optional<std::string> environmentVariable(const char* name)
{
    const wchar_t* value = _wgetenv(toWide(name).c_str());
    if (!value)
        return std::nullopt;
    const int size = WideCharToMultiByte(CP_UTF8, 0, value, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return std::string();
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, value, -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(size) - 1);
    return out;
}

std::FILE* openToAppend(const std::string& path)
{
    return _wfopen(toWide(path).c_str(), L"a");
}

bool purge(NativeHandle handle)
{
    return PurgeComm(handle, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR) != 0;
}

bool discardInputQueue(NativeHandle handle)
{
    // As on Linux: every exchange starts with this, and the queue is nearly
    // always empty; asking for its count (which also clears a pending line
    // error) spares a real adapter's driver the purge.
    DWORD errors = 0;
    COMSTAT status{};
    if (ClearCommError(handle, &errors, &status) && status.cbInQue == 0)
        return true;
    return PurgeComm(handle, PURGE_RXABORT | PURGE_RXCLEAR) != 0;
}

bool lockExclusive(NativeHandle, boost::system::error_code& error)
{
    // Windows opens a serial port for one handle only.
    error.clear();
    return true;
}

bool setNonBlocking(NativeHandle, boost::system::error_code& error)
{
    error.clear();
    return true;
}

std::size_t writeNow(NativeHandle, const char*, std::size_t, boost::system::error_code& error)
{
    // Writes go through the completion port only.
    error.clear();
    return 0;
}

std::size_t readNow(NativeHandle, char*, std::size_t)
{
    return 0;
}

NativeHandle invalidHandle()
{
    return INVALID_HANDLE_VALUE;
}

NativeHandle socketAsHandle(SocketHandle socket)
{
    return reinterpret_cast<NativeHandle>(static_cast<std::uintptr_t>(socket));
}

void shortenKeepAlive(SocketHandle socket)
{
    tcp_keepalive settings{};
    settings.onoff = 1;
    settings.keepalivetime = kKeepAliveIdleSeconds * 1000;
    settings.keepaliveinterval = kKeepAliveIntervalSeconds * 1000;
    DWORD returned = 0;
    // Windows sends ten probes at that interval; a refusal leaves its own.
    WSAIoctl(static_cast<SOCKET>(socket), SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned,
             nullptr, nullptr);
}

FailureKind kindOfOpenFailure(const boost::system::error_code& error)
{
    if (nameNotResolved(error))
        return FailureKind::noSuchPort;
    if (error == boost::asio::error::operation_not_supported)
        return FailureKind::notASerialPort;
    if (error.category() != boost::system::system_category())
        return FailureKind::other;
    switch (error.value()) {
    case WSAECONNREFUSED:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAEADDRNOTAVAIL:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST:
        return FailureKind::noSuchPort;
    // A serial port opens for one handle only: another program's open
    // handle makes the next open fail with "access denied".
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        return FailureKind::portBusy;
    case ERROR_PRIVILEGE_NOT_HELD:
        return FailureKind::noPermission;
    // A handle that is no communications device refuses the port calls
    // (GetCommState, SetCommState) of the line settings.
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_HANDLE:
        return FailureKind::notASerialPort;
    default:
        return FailureKind::other;
    }
}

LowLatency requestLowLatency(NativeHandle)
{
    // The latency timer is a setting of the adapter's driver (its advanced
    // port settings), out of reach of the port handle.
    return LowLatency::unsupported;
}

#else

std::string deviceToOpen(const std::string& name)
{
    return name;
}

std::optional<std::string> environmentVariable(const char* name)
{
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

std::FILE* openToAppend(const std::string& path)
{
    return std::fopen(path.c_str(), "a");
}

bool purge(NativeHandle handle)
{
    return ::tcflush(handle, TCIOFLUSH) == 0;
}

bool discardInputQueue(NativeHandle handle)
{
    // Every exchange starts with this, and the queue is nearly always empty:
    // asking costs far less than a flush, which on a tty also empties the
    // line discipline's buffers and waits for the flip-buffer work. Bytes
    // that arrive this very moment can slip past either way.
    int waiting = 0;
    if (::ioctl(handle, FIONREAD, &waiting) == 0 && waiting == 0)
        return true;
    return ::tcflush(handle, TCIFLUSH) == 0;
}

bool lockExclusive(NativeHandle handle, boost::system::error_code& error)
{
    // flock, unlike TIOCEXCL, holds against root too and ends with the
    // descriptor, so a crashed process never leaves the port locked.
    if (::flock(handle, LOCK_EX | LOCK_NB) != 0) {
        error.assign(errno, boost::system::system_category());
        return false;
    }
    error.clear();
    return true;
}

bool setNonBlocking(NativeHandle handle, boost::system::error_code& error)
{
    const int flags = ::fcntl(handle, F_GETFL);
    if (flags < 0 || ::fcntl(handle, F_SETFL, flags | O_NONBLOCK) != 0) {
        error.assign(errno, boost::system::system_category());
        return false;
    }
    error.clear();
    return true;
}

std::size_t writeNow(NativeHandle handle, const char* data, std::size_t size, boost::system::error_code& error)
{
    error.clear();
    const ssize_t written = ::write(handle, data, size);
    if (written >= 0)
        return static_cast<std::size_t>(written);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        error.assign(errno, boost::system::system_category());
    return 0;
}

std::size_t readNow(NativeHandle handle, char* data, std::size_t size)
{
    const ssize_t got = ::read(handle, data, size);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

NativeHandle invalidHandle()
{
    return -1;
}

NativeHandle socketAsHandle(SocketHandle socket)
{
    return socket;
}

void shortenKeepAlive(SocketHandle socket)
{
    // Each a setting of its own: one the system refuses leaves the others.
    const int idle = kKeepAliveIdleSeconds, interval = kKeepAliveIntervalSeconds, probes = kKeepAliveProbes;
    ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#ifdef TCP_USER_TIMEOUT
    // Keep-alive probes only an idle connection; data sent to a peer that
    // has gone would otherwise be retried for many minutes.
    const unsigned int unacknowledged = (kKeepAliveIdleSeconds + kKeepAliveIntervalSeconds * kKeepAliveProbes) * 1000;
    ::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged, sizeof unacknowledged);
#endif
}

FailureKind kindOfOpenFailure(const boost::system::error_code& error)
{
    if (nameNotResolved(error))
        return FailureKind::noSuchPort;
    if (error == boost::asio::error::operation_not_supported)
        return FailureKind::notASerialPort;
    if (error.category() != boost::system::system_category())
        return FailureKind::other;
    switch (error.value()) {
    // A network port: nothing listens there, or there is no way to it.
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EADDRNOTAVAIL:
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV:
        return FailureKind::noSuchPort;
    case EACCES:
    case EPERM:
    case EROFS:
        return FailureKind::noPermission;
    // flock's refusal (EWOULDBLOCK is EAGAIN on Linux), and a device that
    // the kernel holds for one opener (TIOCEXCL).
    case EWOULDBLOCK:
    case EBUSY:
        return FailureKind::portBusy;
    // The line settings are terminal calls: a file or a device of another
    // kind refuses them; a directory does not even open for writing.
    case ENOTTY:
    case EINVAL:
    case EISDIR:
        return FailureKind::notASerialPort;
    default:
        return FailureKind::other;
    }
}

LowLatency requestLowLatency(NativeHandle handle)
{
#ifndef __linux__
    (void)handle;
    return LowLatency::unsupported;
#else
    // ftdi_sio takes ASYNC_LOW_LATENCY as "latency timer 1 ms"; a pty
    // refuses TIOCGSERIAL (ENOTTY).
    serial_struct settings{};
    if (::ioctl(handle, TIOCGSERIAL, &settings) != 0)
        return LowLatency::unsupported;
    if (settings.flags & ASYNC_LOW_LATENCY)
        return LowLatency::alreadyOn;
    settings.flags |= ASYNC_LOW_LATENCY;
    if (::ioctl(handle, TIOCSSERIAL, &settings) != 0)
        return LowLatency::refused;
    // Some drivers (cdc-acm) take the call and ignore the flag.
    serial_struct now{};
    if (::ioctl(handle, TIOCGSERIAL, &now) != 0 || !(now.flags & ASYNC_LOW_LATENCY))
        return LowLatency::unsupported;
    return LowLatency::enabled;
#endif
}

#endif

}  // namespace platform
}  // namespace opm
