#include "serve/Serve.h"

#include "serve/Assets.h"
#include "serve/Exposition.h"
#include "serve/HttpServer.h"
#include "serve/UnitReader.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <set>

namespace opm::serve {

namespace {

namespace asio = boost::asio;

Response body(http::status status, std::string text, const std::string& type)
{
    Response res{status, 11};
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(text);
    return res;
}

Response asset(const Asset& file)
{
    Response res =
        body(http::status::ok, std::string(file.data, file.size), std::string(file.type) + "; charset=utf-8");
    res.set(http::field::cache_control, "max-age=300");
    // The page loads only its own script and Chart.js from this server.
    res.set("Content-Security-Policy",
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; frame-ancestors 'none'");
    return res;
}

std::string percentDecoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto hex = [](char c) {
            return c >= '0' && c <= '9'   ? c - '0'
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
        };
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            // '+' stays '+': it is the sign of a zone offset far more often
            // than a blank in these queries.
            out += text[i];
        }
    }
    return out;
}

std::map<std::string, std::string> queryOf(std::string_view query)
{
    std::map<std::string, std::string> params;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t eq = pair.find('=');
        params[percentDecoded(pair.substr(0, eq))] =
            eq == std::string_view::npos ? "" : percentDecoded(pair.substr(eq + 1));
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    return params;
}

class Service {
public:
    explicit Service(std::vector<std::unique_ptr<UnitReader>>& readers) : readers_(readers) {}

    Response operator()(const Request& request)
    {
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            Response res =
                body(http::status::method_not_allowed, "Read-only: GET and HEAD only.\n", "text/plain; charset=utf-8");
            res.set(http::field::allow, "GET, HEAD");
            return finish(request, std::move(res));
        }
        const std::string_view target(request.target().data(), request.target().size());
        const std::size_t question = target.find('?');
        const std::string_view path = target.substr(0, question);
        const auto params =
            queryOf(question == std::string_view::npos ? std::string_view() : target.substr(question + 1));
        return finish(request, route(path, params));
    }

private:
    Response route(std::string_view path, const std::map<std::string, std::string>& params)
    {
        const auto now = std::chrono::steady_clock::now();
        if (path == "/" || path == "/index.html")
            return asset(assets::page());
        if (path == "/page.js")
            return asset(assets::pageScript());
        if (path == "/chart.min.js")
            return asset(assets::chartJs());
        if (path == "/metrics")
            return body(http::status::ok, metricsText(snapshots(), now), "text/plain; version=0.0.4; charset=utf-8");
        if (path == "/api/units")
            return body(http::status::ok, unitsJson(snapshots(), now), "application/json");

        constexpr std::string_view prefix = "/api/units/", suffix = "/readings";
        if (path.size() > prefix.size() + suffix.size() && path.substr(0, prefix.size()) == prefix &&
            path.substr(path.size() - suffix.size()) == suffix) {
            const std::string_view id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
            const UnitReader* reader = find(id);
            if (!reader)
                return notFound();
            std::optional<WallClock::time_point> since;
            if (const auto it = params.find("since"); it != params.end()) {
                since = parseIsoTime(it->second);
                if (!since)
                    return body(http::status::bad_request,
                                "since: expected an ISO 8601 time with its zone, such as 2026-12-23T17:28:42Z\n",
                                "text/plain; charset=utf-8");
            }
            std::optional<std::chrono::nanoseconds> every = std::chrono::nanoseconds(0);
            if (const auto it = params.find("every"); it != params.end()) {
                every = parseDuration(it->second);
                if (!every)
                    return body(http::status::bad_request, "every: expected a time such as 250ms or 1s\n",
                                "text/plain; charset=utf-8");
            }
            return body(http::status::ok,
                        readingsJson(reader->snapshot(),
                                     reader->readings(since, std::chrono::duration_cast<WallClock::duration>(*every))),
                        "application/json");
        }
        return notFound();
    }

    static Response notFound() { return body(http::status::not_found, "Not found.\n", "text/plain; charset=utf-8"); }

    static Response finish(const Request& request, Response res)
    {
        res.prepare_payload();
        if (request.method() == http::verb::head)
            res.body().clear();  // Content-Length stays that of the GET
        return res;
    }

    const UnitReader* find(std::string_view id) const
    {
        if (id.empty() || id.size() > 6 ||
            !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return nullptr;
        const std::size_t index = std::stoul(std::string(id));
        return index < readers_.size() ? readers_[index].get() : nullptr;
    }

    std::vector<UnitSnapshot> snapshots() const
    {
        std::vector<UnitSnapshot> out;
        out.reserve(readers_.size());
        for (const auto& reader : readers_)
            out.push_back(reader->snapshot());
        return out;
    }

    std::vector<std::unique_ptr<UnitReader>>& readers_;
};

std::optional<tcp::endpoint> parseListen(const std::string& text)
{
    std::string host, port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find("]:");
        if (close == std::string::npos)
            return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos)
            return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const unsigned long number = std::stoul(port);
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(host, ec);
    if (ec || number > 65535)
        return std::nullopt;
    return tcp::endpoint(address, static_cast<unsigned short>(number));
}

}  // namespace

std::optional<std::chrono::nanoseconds> parseDuration(const std::string& text)
{
    std::size_t used = 0;
    double value = 0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const std::string unit = text.substr(used);
    double seconds = 0;
    if (unit.empty() || unit == "s")
        seconds = value;
    else if (unit == "ms")
        seconds = value / 1000.0;
    else if (unit == "m")
        seconds = value * 60.0;
    else
        return std::nullopt;
    if (!(seconds >= 0) || seconds > 86400.0)
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

std::size_t ringCapacity(std::chrono::nanoseconds interval)
{
    constexpr auto kSpan = std::chrono::minutes(10);
    constexpr std::size_t kMost = 60000;
    if (interval.count() <= 0)
        return kMost;
    const auto count =
        static_cast<std::size_t>((std::chrono::nanoseconds(kSpan).count() + interval.count() - 1) / interval.count());
    return std::min(kMost, std::max<std::size_t>(count, 1));
}

int runServe(const ServeOptions& options)
{
    if (options.ports.empty()) {
        std::cerr << "opm: serve: no port given\n";
        return 2;
    }
    if (std::set<std::string>(options.ports.begin(), options.ports.end()).size() != options.ports.size()) {
        std::cerr << "opm: serve: a port is given twice\n";
        return 2;
    }
    for (const std::string& port : options.ports)
        if (opm::UnitSupervisor::neverASerialPort(port)) {
            std::cerr << "opm: serve: " << port << ": not a serial port\n";
            return 2;
        }
    const std::optional<tcp::endpoint> at = parseListen(options.listen);
    if (!at) {
        std::cerr << "opm: serve: --listen " << options.listen << ": expected ADDRESS:PORT, such as 127.0.0.1:9464\n";
        return 2;
    }
    if (options.maxConnections == 0) {
        std::cerr << "opm: serve: --max-connections must be at least 1\n";
        return 2;
    }

    // A client that goes away mid-answer is an error code, not a signal.
    std::signal(SIGPIPE, SIG_IGN);

    asio::io_context io(1);
    std::vector<std::unique_ptr<UnitReader>> readers;
    std::unique_ptr<HttpServer> server;
    HttpLimits limits;
    limits.clientTimeout = options.clientTimeout;
    limits.maxConnections = options.maxConnections;
    try {
        server = std::make_unique<HttpServer>(io, *at, limits, Service(readers));
    } catch (const boost::system::system_error& e) {
        std::cerr << "opm: serve: " << options.listen << ": " << e.code().message() << "\n";
        return 1;
    }

    // The signals are caught before a reader starts: a SIGTERM at any time
    // ends the server cleanly.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    if (options.onHangup)
        signals.add(SIGHUP);
    std::function<void(const boost::system::error_code&, int)> onSignal = [&](const boost::system::error_code& ec,
                                                                                int number) {
        if (ec)
            return;
        if (number == SIGHUP) {
            options.onHangup();
            signals.async_wait(onSignal);
            return;
        }
        server->stop();
        io.stop();
    };
    signals.async_wait(onSignal);

    const std::size_t capacity = ringCapacity(options.interval);
    for (std::size_t i = 0; i < options.ports.size(); ++i) {
        ReaderOptions extra;
        const auto expected = options.expects.find(options.ports[i]);
        if (expected != options.expects.end())
            extra.expectSerial = expected->second;
        extra.onRecord = options.onRecord;
        extra.timeText = options.timeText;
        readers.push_back(std::make_unique<UnitReader>(static_cast<int>(i), options.ports[i], options.interval,
                                                       capacity, extra));
    }
    // One first tick for all: the rows of one tick meet in a log.
    const auto first = std::chrono::steady_clock::now();
    for (auto& reader : readers)
        reader->start(first);

    const tcp::endpoint bound = server->localEndpoint();
    const std::string host =
        bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
    std::cout << "listening on http://" << host << ":" << bound.port() << "/" << std::endl;

    server->start();
    io.run();

    for (auto& reader : readers)
        reader->requestStop();
    for (auto& reader : readers)
        reader->join();
    server.reset();
    return 0;
}

}  // namespace opm::serve
