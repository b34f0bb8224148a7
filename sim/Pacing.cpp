#include "sim/Pacing.h"

#include <algorithm>
#include <string>

namespace opm::sim {

namespace {

using std::chrono::milliseconds;

// Wire pacing cuts a reply into chunks of about this much line time.
constexpr long kPacingChunkMicros = 2000;

}  // namespace

Reply paced(Reply reply, int baud)
{
    if (baud <= 0)
        return reply;
    // Wire time is summed in microseconds and each chunk waits for the
    // whole milliseconds it adds, so rounding never accumulates.
    const long bytesPerChunk = std::max<long>(1, baud * kPacingChunkMicros / (kBitsPerByte * 1000000));
    long long elapsedMicros = 0;
    Reply out;
    for (Piece& piece : reply.parts) {
        milliseconds carried = piece.pause;
        for (std::size_t start = 0; start < piece.bytes.size(); start += static_cast<std::size_t>(bytesPerChunk)) {
            const std::string chunk = piece.bytes.substr(start, static_cast<std::size_t>(bytesPerChunk));
            const long long before = elapsedMicros / 1000;
            elapsedMicros += static_cast<long long>(chunk.size()) * kBitsPerByte * 1000000 / baud;
            out.parts.push_back(Piece{chunk, carried + milliseconds{elapsedMicros / 1000 - before}});
            carried = milliseconds{0};
        }
        if (piece.bytes.empty() || piece.streamed > 0)
            out.parts.push_back(Piece{{}, carried, piece.streamed});
    }
    return out;
}

}  // namespace opm::sim
