/*
 * Builds replies as lists of pieces, each with its bytes, the pause before it and an amount to
 * stream. The functions take and return whole replies, so they can be nested.
 */
#include "sim/Reply.h"

#include <utility>

namespace opm::sim {

Reply Reply::standard(const std::string& line, const std::string& answer) {
    return raw(line + answer + kPrompt);
}

Reply Reply::raw(std::string bytes) {
    Reply reply;
    reply.parts.push_back(Piece{std::move(bytes)});
    return reply;
}

Reply Reply::pieces(std::vector<Piece> parts) {
    Reply reply;
    reply.parts = std::move(parts);
    return reply;
}

// The delay is added to the first pause, not put in its place, so nested delays add up.
Reply Reply::delayed(std::chrono::milliseconds delay, Reply reply) {
    if (reply.parts.empty())
        reply.parts.push_back(Piece{});  // an empty piece still takes its pause
    reply.parts.front().pause += delay;
    return reply;
}

Reply Reply::silent() { return Reply{}; }

Reply Reply::flood(std::uint64_t totalBytes) {
    Reply reply;
    reply.parts.push_back(Piece{{}, {}, totalBytes});
    return reply;
}

Reply operator+(Reply first, const Reply& then) {
    first.parts.insert(first.parts.end(), then.parts.begin(), then.parts.end());
    return first;
}

}  // namespace opm::sim
