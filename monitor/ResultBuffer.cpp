#include "monitor/ResultBuffer.h"

#include <algorithm>
#include <cstring>

namespace opm {

const char kErrorText[] = "error";

namespace {
// One per thread: a thread's text stays valid until that thread's next text
// result, whatever other threads do meanwhile.
thread_local char buffer[kResultBufferSize] = {};
}

char* storeResult(const std::string& text)
{
    std::memset(buffer, 0, sizeof buffer);
    std::memcpy(buffer, text.data(), std::min(text.size(), sizeof buffer - 1));
    return buffer;
}

char* resultBuffer()
{
    return buffer;
}

}  // namespace opm
