// The buffer through which every successful text result is handed back, one
// per thread. A text stays valid until the calling thread's next text
// result, of any monitor.
#pragma once

#include <cstddef>
#include <string>

namespace opm {

constexpr std::size_t kResultBufferSize = 255;

// The constant text of a failed text operation.
extern const char kErrorText[];

// Zeroes the whole buffer, copies `text` to its start and returns the
// buffer. A text longer than 254 bytes is cut there, so the buffer always
// stays terminated.
char* storeResult(const std::string& text);

// The buffer itself (for tests and the flat functions).
char* resultBuffer();

}  // namespace opm
