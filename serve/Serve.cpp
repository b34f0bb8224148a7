#include "serve/Serve.h"

#include "cli/port_name.h"
#include "common/Duration.h"

#include "serve/Assets.h"
#include "serve/Exposition.h"
#include "serve/HttpServer.h"
#include "serve/UnitReader.h"
#include "serve/WebConfig.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace opm::serve {

namespace {

namespace asio = boost::asio;

// A page of readings: 1,000 unless the request asks (at most 10,000); a
// client that wants more follows `next`.
constexpr std::size_t kPageReadings = 1000;
constexpr std::size_t kMostPageReadings = 10000;

// Base for each answer here, with 11 as Beast's number for HTTP/1.1. It sets no Content-Length;
// finish does that once the body is final. "no-store" keeps a polling client from being shown an
// old reading, and asset overrides it.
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
    // set replaces the "no-store" that body put there, so this must come after that call. A
    // browser may then reuse the file for five minutes.
    res.set(http::field::cache_control, "max-age=300");
    // The page loads only its own script and Chart.js from this server.
    res.set("Content-Security-Policy",
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; frame-ancestors 'none'");
    return res;
}

// Decodes %XX escapes and copies everything else, including a broken or cut-off escape, unchanged.
// "%2B" gives 2 * 16 + 11 = 43, which is '+', while "%4" at the end of the text and "%zz" stay as
// they are.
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

// Splits at '&' and the first '=' before decoding, so an escaped "%26" inside a value does not end
// it. A name without '=' gets an empty value, and a repeated name keeps its last one:
// "every=1s&every=2s" gives "2s".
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

// Failed logins on stderr with the client's address (never what it sent):
// the first at once, and then at most one line each 10 s, counting those
// that had no line of their own.
class FailedLogins {
public:
    void note(const asio::ip::address& from)
    {
        using Steady = std::chrono::steady_clock;
        std::lock_guard<std::mutex> hold(mutex_);
        const Steady::time_point now = Steady::now();
        if (unwritten_ == 0)
            firstUnwritten_ = now;
        ++unwritten_;
        if (written_ && now - lastLine_ < kEvery)
            return;
        if (unwritten_ == 1)
            std::fprintf(stderr, "opm: serve: failed login from %s\n", from.to_string().c_str());
        else
            std::fprintf(stderr, "opm: serve: %llu failed logins in the last %.0f s, the latest from %s\n",
                         static_cast<unsigned long long>(unwritten_),
                         std::ceil(std::chrono::duration<double>(now - firstUnwritten_).count()),
                         from.to_string().c_str());
        written_ = true;
        lastLine_ = now;
        unwritten_ = 0;
    }

private:
    static constexpr std::chrono::seconds kEvery{10};
    std::mutex mutex_;
    bool written_ = false;
    std::chrono::steady_clock::time_point lastLine_, firstUnwritten_;
    unsigned long long unwritten_ = 0;
};

// Password checks, apart from the workers that build answers: a bcrypt
// takes tens of milliseconds on purpose, and a client that sends wrong
// passwords must not hold up the pages of anyone else. Credentials that
// passed, or failed, before are answered at once (BasicAuth remembers a
// few of each); the others wait for one of the checkers, at most
// `kMostWaiting` of them at a time, and one more is answered 503 at once.
struct Logins {
    explicit Logins(std::shared_ptr<BasicAuth> auth) : auth(std::move(auth)) {}
    static constexpr std::size_t kCheckers = 2;
    static constexpr std::size_t kMostWaiting = 32;
    std::shared_ptr<BasicAuth> auth;
    asio::thread_pool checkers{kCheckers};
    std::atomic<std::size_t> waiting{0};
    FailedLogins failed;
};

class Service {
public:
    Service(std::vector<std::unique_ptr<UnitReader>>& readers, asio::thread_pool& workers, const ServeOptions& options,
            std::shared_ptr<Logins> logins)
        : readers_(readers), workers_(workers), options_(options), logins_(std::move(logins))
    {
    }

    // With users configured, every request shows one (see Logins).
    void operator()(const Request& request, const asio::ip::address& from, const HttpServer::Respond& respond)
    {
        BasicAuth* auth = logins_ ? logins_->auth.get() : nullptr;
        if (!auth || !auth->enabled())
            return answer(request, respond);
        const auto field = request.find(http::field::authorization);
        const std::string given = field == request.end() ? std::string() : std::string(field->value());
        if (given.empty())
            return respond(unauthorized(request));  // a browser's first try: no login failed
        if (auth->known(given))
            return answer(request, respond);
        if (auth->knownBad(given)) {
            logins_->failed.note(from);
            return respond(unauthorized(request));
        }
        if (logins_->waiting.fetch_add(1) >= Logins::kMostWaiting) {
            --logins_->waiting;
            Response res = body(http::status::service_unavailable, "Too many logins waiting to be checked.\n",
                                "text/plain; charset=utf-8");
            res.set(http::field::retry_after, "1");
            return respond(finish(request, std::move(res)));
        }
        asio::post(logins_->checkers, [this, logins = logins_, request, from, respond, given] {
            bool passed = false;
            try {
                passed = logins->auth->check(given);
            } catch (...) {
            }
            --logins->waiting;
            if (!passed) {
                logins->failed.note(from);
                return respond(unauthorized(request));
            }
            try {
                answer(request, respond);
            } catch (...) {
                respond(finish(request, body(http::status::internal_server_error, "Internal error.\n",
                                             "text/plain; charset=utf-8")));
            }
        });
    }

    // Builds an answer on a worker; a failure there is a 500, not the end
    // of the worker.
    template <class Build>
    void offload(const Request& request, const HttpServer::Respond& respond, Build build)
    {
        // `build` must return a response that has already been through finish, since only the
        // error branch calls it here. respond stands outside the try, so an exception from sending
        // never leads to a second answer for the same request.
        asio::post(workers_, [request, respond, build = std::move(build)]() mutable {
            Response res;
            try {
                res = build();
            } catch (...) {
                res = finish(request, body(http::status::internal_server_error, "Internal error.\n",
                                           "text/plain; charset=utf-8"));
            }
            respond(std::move(res));
        });
    }

    // The cheap answers (the metrics, the units, the page) are built here,
    // on the server's thread, from the readers' snapshots; a page of
    // readings, which may be long, on a worker, so that it never holds up
    // a scrape.
private:
    // Sorts a request by method and path. HEAD takes the same way as GET, so that its header
    // fields match, and loses its body only in finish.
    void answer(const Request& request, const HttpServer::Respond& respond)
    {
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            Response res =
                body(http::status::method_not_allowed, "Read-only: GET and HEAD only.\n", "text/plain; charset=utf-8");
            res.set(http::field::allow, "GET, HEAD");
            return respond(finish(request, std::move(res)));
        }
        // These views point into the request's own target and are used only while it is alive. The
        // parameters are copied into strings, so they can move on to a worker.
        const std::string_view target(request.target().data(), request.target().size());
        const std::size_t question = target.find('?');
        const std::string_view path = target.substr(0, question);
        auto params = queryOf(question == std::string_view::npos ? std::string_view() : target.substr(question + 1));
        // An id that names no reader gives null as well, so the request falls through to route and
        // ends as a 404.
        if (const UnitReader* reader = readingsOf(path)) {
            return offload(request, respond, [this, reader, request, params = std::move(params)] {
                return finish(request, readings(*reader, params));
            });
        }
        respond(finish(request, route(path)));
    }

    // Matches whole paths, case-sensitive and without the query, which answer has cut off. The
    // returned response still needs finish.
    Response route(std::string_view path)
    {
        if (path == "/" || path == "/index.html")
            return asset(assets::page());
        if (path == "/page.js")
            return asset(assets::pageScript());
        if (path == "/chart.min.js")
            return asset(assets::chartJs());
        if (path == "/metrics") {
            ServerFacts facts;
            facts.version = options_.version;
            if (options_.processUsage)
                facts.process = options_.processUsage();
            return body(http::status::ok, metricsText(snapshots(), &facts), "text/plain; version=0.0.4; charset=utf-8");
        }
        if (path == "/api/units")
            return body(http::status::ok, unitsJson(snapshots(), std::chrono::steady_clock::now()), "application/json");
        return notFound();
    }

    // The reader of /api/units/<id>/readings, or none for any other path.
    const UnitReader* readingsOf(std::string_view path) const
    {
        constexpr std::string_view prefix = "/api/units/", suffix = "/readings";
        // The length test demands at least one character for the id and keeps prefix and suffix
        // from sharing a slash: "/api/units/readings" has 19 characters, not more than 11 + 9, and
        // is refused. "/api/units/3/readings" has 21 and leaves "3".
        if (path.size() > prefix.size() + suffix.size() && path.substr(0, prefix.size()) == prefix &&
            path.substr(path.size() - suffix.size()) == suffix)
            return find(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
        return nullptr;
    }

    static Response badRequest(const std::string& text)
    {
        return body(http::status::bad_request, text + "\n", "text/plain; charset=utf-8");
    }

    // One page of a unit's readings: from `since` (the oldest kept without
    // it), at most `limit`, and the path of the next page when more follow.
    static Response readings(const UnitReader& reader, const std::map<std::string, std::string>& params)
    {
        std::optional<WallClock::time_point> since;
        if (const auto it = params.find("since"); it != params.end()) {
            since = parseIsoTime(it->second);
            if (!since)
                return badRequest("since: expected an ISO 8601 time with its zone, such as 2026-12-23T17:28:42Z");
        }
        std::optional<std::chrono::nanoseconds> every = std::chrono::nanoseconds(0);
        if (const auto it = params.find("every"); it != params.end()) {
            every = parseDuration(it->second);
            if (!every)
                return badRequest("every: expected a time such as 250ms, 1s or 2m");
        }
        std::size_t limit = kPageReadings;
        if (const auto it = params.find("limit"); it != params.end()) {
            const std::string& text = it->second;
            if (text.empty() || text.size() > 6 ||
                !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
                std::stoul(text) == 0 || std::stoul(text) > kMostPageReadings)
                return badRequest("limit: expected a count from 1 to " + std::to_string(kMostPageReadings));
            limit = std::stoul(text);
        }
        // One rule for every span from 0 up: one shorter than the
        // microsecond of the readings' times thins nothing, as 0 does.
        auto span = std::chrono::duration_cast<WallClock::duration>(*every);
        if (span < std::chrono::microseconds(1))
            span = WallClock::duration::zero();
        bool more = false;
        const std::vector<Reading> page = reader.readings(since, span, limit, more);
        std::string next;
        if (more) {
            next = "/api/units/" + std::to_string(reader.id()) + "/readings?since=" + isoTime(page.back().time) +
                   "&limit=" + std::to_string(limit);
            if (span.count() > 0)
                next += "&every=" + params.at("every");
        }
        return body(http::status::ok,
                    readingsJson(reader.snapshot(), page, std::max(span, reader.resolution()), next),
                    "application/json");
    }

    static Response unauthorized(const Request& request)
    {
        Response res = body(http::status::unauthorized, "Unauthorized.\n", "text/plain; charset=utf-8");
        res.set(http::field::www_authenticate, "Basic realm=\"opm serve\", charset=\"UTF-8\"");
        return finish(request, std::move(res));
    }

    static Response notFound() { return body(http::status::not_found, "Not found.\n", "text/plain; charset=utf-8"); }

    // The last step for each response, and its order matters: prepare_payload takes Content-Length
    // from the body, so emptying the body of a HEAD any earlier would announce a length of 0.
    static Response finish(const Request& request, Response res)
    {
        res.prepare_payload();
        compressIfAccepted(request, res);
        if (request.method() == http::verb::head)
            res.body().clear();  // Content-Length stays that of the GET
        return res;
    }

    // An id is the reader's index, the same number runServe gives it. The limit of six digits
    // keeps stoul from throwing, and an index past the end gives null.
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
    asio::thread_pool& workers_;
    const ServeOptions& options_;
    std::shared_ptr<Logins> logins_;
};

// Splits ADDRESS:PORT, giving nothing for text it cannot use. An IPv6 address goes in brackets, as
// its own colons would hide where the port begins: "[::1]:9464" gives host "::1" and port "9464".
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
        // The last colon, so that what follows it is the port.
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
    // Five digits reach 99999, so the range needs its own test before the cast to 16 bits, which
    // would silently wrap.
    if (number > 65535)
        return std::nullopt;
    // ":9464" is every address, as other exporters take it; "localhost"
    // this machine's IPv4 loopback (no resolver asked).
    if (host.empty())
        return tcp::endpoint(tcp::v4(), static_cast<unsigned short>(number));
    if (host == "localhost")
        return tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(number));
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(host, ec);
    if (ec)
        return std::nullopt;
    return tcp::endpoint(address, static_cast<unsigned short>(number));
}

}  // namespace

std::optional<std::chrono::nanoseconds> parseDuration(const std::string& text)
{
    const std::optional<double> seconds = opm::text::timeInSeconds(text);
    if (!seconds || *seconds > 86400.0)
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(*seconds));
}

// Chooses a ring that covers ten minutes at the given interval. At 1 s it has 600 entries and no
// thinning. At 1 ms the capacity stops at 60000, so each entry must cover 600 s / 60000 = 10 ms,
// and that becomes the resolution.
ReadingRing::Shape ringShape(std::chrono::nanoseconds interval)
{
    ReadingRing::Shape shape;
    shape.capacity = ringCapacity(interval);
    shape.span = std::chrono::minutes(10);
    // Faster than the capacity holds ten minutes of: buckets of the length
    // that it does hold them in.
    const auto each = std::chrono::duration_cast<WallClock::duration>(shape.span) / shape.capacity;
    if (interval < each)
        shape.resolution = each;
    return shape;
}

// How many readings fit into ten minutes, between 1 and 60000. The division rounds up so that the
// ring never falls short of the span: 7 s gives 86 entries, not 85. An interval of zero, meaning
// no pause, takes the maximum.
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
            std::cerr << "opm: serve: " << opm::cli::shownPort(port) << ": not a serial port\n";
            return 2;
        }
    const std::optional<tcp::endpoint> at = parseListen(options.listen);
    if (!at) {
        std::cerr << "opm: serve: --listen " << options.listen << ": expected ADDRESS:PORT, such as 127.0.0.1:9464\n";
        return 2;
    }
    if (options.maxConnections == 0 || options.maxPerClient == 0) {
        std::cerr << "opm: serve: --max-connections and --max-per-client must be at least 1\n";
        return 2;
    }
    WebConfig web;
    std::shared_ptr<asio::ssl::context> tls;
    if (options.webConfigGiven && options.webConfig.empty())
        std::cerr << "opm: serve: warning: --web-config is empty: plain HTTP without a login\n";
    if (!options.webConfig.empty()) {
        try {
            web = loadWebConfig(options.webConfig);
        } catch (const std::exception& e) {
            std::cerr << "opm: serve: --web-config " << e.what() << "\n";
            return 2;
        }
        // As the exporter toolkit takes it: a file that sets nothing is
        // plain HTTP without a login. Said, since it is rarely meant.
        if (!web.tls() && web.users.empty())
            std::cerr << "opm: serve: warning: --web-config " << options.webConfig
                      << " sets neither TLS nor a login: plain HTTP without a login\n";
        if (web.tls()) {
            tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
            // TLS 1.2 and later, as the exporter toolkit's default.
            tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
            const auto refused = [](const char* what, const std::string& file, const std::string& why) {
                std::cerr << "opm: serve: --web-config: " << what << " " << file << ": " << why << "\n";
                return 2;
            };
            for (const auto& [what, file] : {std::pair<const char*, const std::string&>{"cert_file", web.certFile},
                                             std::pair<const char*, const std::string&>{"key_file", web.keyFile}}) {
                // The system's reason for a file that cannot be read, rather
                // than the TLS library's word for it.
                if (std::FILE* f = std::fopen(file.c_str(), "rb"))
                    std::fclose(f);
                else
                    return refused(what, file, std::strerror(errno));
            }
            const auto why = [](const boost::system::error_code& ec, const char* expected) {
                const std::string said = ec.message();
                return said == "asio.ssl error" ? std::string(expected) : said + " (" + expected + ")";
            };
            boost::system::error_code ec;
            tls->use_certificate_chain_file(web.certFile, ec);
            if (ec)
                return refused("cert_file", web.certFile, why(ec, "expected PEM certificates"));
            tls->use_private_key_file(web.keyFile, asio::ssl::context::pem, ec);
            if (ec)
                return refused("key_file", web.keyFile, why(ec, "expected the PEM private key of the certificate"));
        }
    }
    if (!at->address().is_loopback() && !(web.tls() && !web.users.empty()))
        std::cerr << "opm: serve: warning: listening on " << options.listen
                  << ", beyond this machine: anyone who reaches it reads the units"
                  << (web.tls() ? " (no login: add basic_auth_users to the web config)"
                                : " (plain HTTP; --web-config adds TLS and a login)")
                  << "\n";

    // A client that goes away mid-answer is an error code, not a signal.
    std::signal(SIGPIPE, SIG_IGN);

    asio::io_context io(1);
    asio::thread_pool workers(2);
    const auto logins = std::make_shared<Logins>(std::make_shared<BasicAuth>(web.users));
    std::vector<std::unique_ptr<UnitReader>> readers;
    std::unique_ptr<HttpServer> server;
    // Before any thread starts: from here on SIGINT and SIGTERM end the
    // loop (a signal before it runs is kept for it), never the process with
    // readers halfway through an exchange.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // SIGHUP reopens a log (logrotate), when there is one.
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
        if (server)
            server->stop();
        io.stop();
    };
    signals.async_wait(onSignal);
    HttpLimits limits;
    limits.clientTimeout = options.clientTimeout;
    limits.maxConnections = options.maxConnections;
    limits.maxPerClient = options.maxPerClient;
    // Bound to loopback, it is meant for this machine alone: a request
    // naming another host is a page elsewhere reaching in.
    limits.loopbackHostOnly = at->address().is_loopback();
    try {
        server = std::make_unique<HttpServer>(io, *at, limits, Service(readers, workers, options, logins), tls);
    } catch (const boost::system::system_error& e) {
        std::cerr << "opm: serve: " << options.listen << ": " << e.code().message() << "\n";
        return 1;
    }

    const ReadingRing::Shape shape = ringShape(options.interval);
    for (std::size_t i = 0; i < options.ports.size(); ++i) {
        ReaderOptions extra;
        const auto expected = options.expects.find(options.ports[i]);
        if (expected != options.expects.end())
            extra.expectSerial = expected->second;
        extra.onRecord = options.onRecord;
        readers.push_back(std::make_unique<UnitReader>(static_cast<int>(i), options.ports[i], options.interval,
                                                       shape, extra));
    }
    // One first tick for all: the rows of one tick meet in a log.
    const auto first = std::chrono::steady_clock::now();
    for (auto& reader : readers)
        reader->start(first);

    const tcp::endpoint bound = server->localEndpoint();
    const std::string host =
        bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
    std::cout << "listening on " << (tls ? "https" : "http") << "://" << host << ":" << bound.port() << "/" << std::endl;

    server->start();
    io.run();

    // A page still being built finishes; its answer has nowhere to go.
    logins->checkers.join();
    workers.join();
    for (auto& reader : readers)
        reader->requestStop();
    for (auto& reader : readers)
        reader->join();
    server.reset();
    return 0;
}

}  // namespace opm::serve
