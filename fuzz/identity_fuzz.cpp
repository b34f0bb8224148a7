// The identity patterns on long and hostile reply texts: every search ends,
// and what it finds is what the members promise. The model is two tokens of
// capitals and digits joined by one blank, directly behind "Model : "; the
// serial number one token directly behind "SerialNumber : "; the revision
// text runs from the first capital H to the end of the reply.
//
// Input: the whole reply text.
#include "commands/IdentityPatterns.h"
#include "fuzz/FuzzInput.h"
#include "monitor/ResultBuffer.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

bool isTokenCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// `text` from `begin` to `end` is one whole token: capitals and digits only,
// and no token character right behind it.
bool isWholeToken(const std::string& text, std::size_t begin, std::size_t end)
{
    if (begin >= end)
        return false;
    for (std::size_t i = begin; i < end; ++i)
        if (!isTokenCharacter(text[i]))
            return false;
    return end == text.size() || !isTokenCharacter(text[end]);
}

bool labelBefore(const std::string& text, std::size_t position, const std::string& label)
{
    return position >= label.size() && text.compare(position - label.size(), label.size(), label) == 0;
}

// Searches as the members do. A search the regex engine gives up on fails
// the member (it records the failure); that is allowed, and then nothing is
// claimed about the text.
enum class Found { yes, no, gaveUp };

Found search(const std::string& reply, const boost::regex& pattern, boost::smatch& match)
{
    try {
        return boost::regex_search(reply, match, pattern) ? Found::yes : Found::no;
    } catch (const std::runtime_error&) {
        return Found::gaveUp;
    }
}

void checkStored(const std::string& text)
{
    const char* stored = opm::storeResult(text);
    const std::size_t length = std::strlen(stored);
    FUZZ_REQUIRE(length == std::min(std::strlen(text.c_str()), opm::kResultBufferSize - 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string reply(reinterpret_cast<const char*>(data), size);
    boost::smatch match;

    if (search(reply, opm::identity::modelPattern(), match) == Found::yes) {
        const std::size_t begin = static_cast<std::size_t>(match.position(std::size_t(0)));
        const std::size_t end = begin + static_cast<std::size_t>(match.length(std::size_t(0)));
        const std::size_t blank = reply.find(' ', begin);
        FUZZ_REQUIRE(labelBefore(reply, begin, "Model : "));
        FUZZ_REQUIRE(blank < end);
        FUZZ_REQUIRE(isWholeToken(reply, begin, blank));
        FUZZ_REQUIRE(isWholeToken(reply, blank + 1, end));
        checkStored(match.str(0));
    }

    const Found serial = search(reply, opm::identity::serialPattern(), match);
    if (serial == Found::yes) {
        const std::size_t begin = static_cast<std::size_t>(match.position(std::size_t(0)));
        const std::size_t end = begin + static_cast<std::size_t>(match.length(std::size_t(0)));
        FUZZ_REQUIRE(labelBefore(reply, begin, "SerialNumber : "));
        FUZZ_REQUIRE(isWholeToken(reply, begin, end));
        // The leftmost: no earlier label is followed by a token.
        const std::string label = "SerialNumber : ";
        for (std::size_t at = reply.find(label); at < begin - label.size(); at = reply.find(label, at + 1))
            FUZZ_REQUIRE(!isTokenCharacter(reply[at + label.size()]));
        checkStored(match.str(0));
    } else if (serial == Found::no) {
        const std::string label = "SerialNumber : ";
        for (std::size_t at = reply.find(label); at != std::string::npos; at = reply.find(label, at + 1))
            FUZZ_REQUIRE(at + label.size() == reply.size() || !isTokenCharacter(reply[at + label.size()]));
    }

    const std::size_t firstH = reply.find('H');
    const Found revision = search(reply, opm::identity::revisionPattern(), match);
    if (revision == Found::yes) {
        // From the first H to the very end, whatever the bytes between.
        FUZZ_REQUIRE(static_cast<std::size_t>(match.position(std::size_t(0))) == firstH);
        FUZZ_REQUIRE(static_cast<std::size_t>(match.length(std::size_t(0))) == reply.size() - firstH);
        checkStored(match.str(0));
    } else if (revision == Found::no) {
        FUZZ_REQUIRE(firstH == std::string::npos);
    }
    return 0;
}
