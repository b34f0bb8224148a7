// TEMPORARY standalone entry point until `opm serve` joins the opm tool.
#include "serve/Serve.h"
#include <iostream>
int main(int argc, char** argv)
{
    opm::serve::ServeOptions o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Each option takes the argument after it as its value, so the index moves on inside the
        // branch. An argument that matches no option is kept as a port, in command-line order.
        if (a == "--listen") o.listen = argv[++i];
        else if (a == "--interval") o.interval = *opm::serve::parseDuration(argv[++i]);
        else if (a == "--client-timeout") o.clientTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(*opm::serve::parseDuration(argv[++i]));
        else if (a == "--max-connections") o.maxConnections = std::stoul(argv[++i]);
        else o.ports.push_back(a);
    }
    return opm::serve::runServe(o);
}
