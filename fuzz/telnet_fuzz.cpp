// The client's side of RFC 2217 on whatever a server sends: no crash, no
// undefined behaviour, and the documented properties.
//
// Input: a record of the line's own bytes (two-byte length), then a byte
// that cuts the wire into pieces, then the server's bytes.
//
// Properties: the line's bytes, escaped and cut anywhere, come back whole;
// any wire input leaves no more data than it brought, and what is owed to
// the server starts with IAC.
#include "fuzz/FuzzInput.h"
#include "link/Rfc2217.h"

#include <string>

namespace {

using opm::rfc2217::Session;

// Decodes `wire` cut every `step` bytes; the line's data of all pieces.
std::string decode(Session& session, const std::string& wire, std::size_t step)
{
    std::string data;
    for (std::size_t at = 0; at < wire.size(); at += step) {
        std::string piece = wire.substr(at, step);
        const std::size_t kept = session.decode(&piece[0], piece.size());
        FUZZ_REQUIRE(kept <= piece.size());
        data.append(piece, 0, kept);
    }
    return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    opm_fuzz::FuzzInput input(bytes, size);
    const std::string line = input.text();
    const std::size_t step = input.byte() % 16 + 1;
    const std::string wire = input.rest();

    {
        Session session;
        FUZZ_REQUIRE(decode(session, Session::escape(line), step) == line);
        FUZZ_REQUIRE(session.takeOutgoing().empty());
    }

    Session session;
    const std::string data = decode(session, wire, step);
    FUZZ_REQUIRE(data.size() <= wire.size());
    const std::string owed = session.takeOutgoing();
    FUZZ_REQUIRE(owed.empty() || static_cast<unsigned char>(owed[0]) == 0xFF);
    return 0;
}
