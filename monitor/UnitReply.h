// One reply of the unit, as the exchange hands it back.
#pragma once

#include <cstddef>
#include <string>

namespace opm {

// Everything the unit sent before its prompt, and where its answer begins:
// directly behind the echo of the command line. A reply cut short inside
// the echo has `text` shorter than `answerStart`.
struct UnitReply {
    std::string text;
    std::size_t answerStart = 0;
};

}  // namespace opm
