// Files served from the binary itself, embedded at build time
// (serve/embed.cmake): the page, its script, and Chart.js from Debian's
// libjs-chart.js, so the page needs nothing from the internet.
#ifndef OPM_SERVE_ASSETS_H
#define OPM_SERVE_ASSETS_H

#include <cstddef>

namespace opm::serve {

struct Asset {
    const char* data;
    std::size_t size;
    const char* type;  // media type; all of them are UTF-8 text
};

namespace assets {
const Asset& page();
const Asset& pageScript();
const Asset& chartJs();
}  // namespace assets

}  // namespace opm::serve

#endif
