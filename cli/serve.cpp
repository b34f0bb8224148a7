// opm serve PORT... : the units on the network, for Prometheus and a live
// page (serve/Serve.h does the work).
#include "os.h"
#include "tool.h"

#include "serve/Serve.h"

#include <memory>

namespace opm::cli {

namespace {

struct ServeArgs {
    opm::serve::ServeOptions options;
    std::string interval = "1s";
    std::string clientTimeout = "5s";
};

// A CLI11 check for times such as "1s", "250ms", "0".
std::string checkDuration(const std::string& text)
{
    return opm::serve::parseDuration(text) ? std::string()
                                           : "expected a time such as 1s, 250ms or 0, got '" + text + "'";
}

}  // namespace

Command addServe(CLI::App& app)
{
    auto args = std::make_shared<ServeArgs>();
    auto* serve = app.add_subcommand(
        "serve", "Serve the units' readings over HTTP: /metrics for Prometheus, a live page, JSON under /api");
    serve->add_option("PORT", args->options.ports, "Serial ports, one reader each")->required();
    serve->add_option("--listen", args->options.listen, "Address and port to listen on (only this machine by default)")
        ->type_name("ADDR:PORT")
        ->capture_default_str();
    serve->add_option("--interval", args->interval, "Time between readings of each unit; 0 reads back to back")
        ->check(checkDuration)
        ->capture_default_str();
    serve
        ->add_option("--client-timeout", args->clientTimeout,
                     "Time a client has to send a request; a silent one is dropped after it")
        ->check(checkDuration)
        ->capture_default_str();
    serve
        ->add_option("--max-connections", args->options.maxConnections,
                     "Open connections at most; more wait a moment in a short queue")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    serve
        ->add_option("--max-per-client", args->options.maxPerClient,
                     "Connections from one address at most; more are refused")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    serve
        ->add_option("--web-config", args->options.webConfig,
                     "TLS and basic auth, in the exporter toolkit's web config format")
        ->type_name("FILE");
    serve->footer("Read-only: nothing can be changed over HTTP. SIGINT or SIGTERM ends it and releases the ports.");

    return {serve, [args] {
                args->options.interval = *opm::serve::parseDuration(args->interval);
                args->options.clientTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(
                    *opm::serve::parseDuration(args->clientTimeout));
                if (args->options.clientTimeout.count() <= 0)
                    throw ToolError{kExitUsage, "serve: --client-timeout must be more than 0"};
                args->options.version = OPM_VERSION;
                args->options.processUsage = []() -> std::optional<opm::serve::ProcessUsage> {
                    os::ProcessUsage usage{};
                    if (!os::processUsage(usage))
                        return std::nullopt;
                    return opm::serve::ProcessUsage{usage.cpuSeconds, usage.residentBytes, usage.openFds,
                                                    usage.maxFds, usage.startTimeSeconds};
                };
                return opm::serve::runServe(args->options);
            }};
}

}  // namespace opm::cli
