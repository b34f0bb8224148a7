// The reply fields, the model rules and the conversions of the port-keyed
// functions, on any reply text and any model text: no crash, no undefined
// behaviour, and every answer within its documented set.
//
// Input: a model text (one-byte length), a wavelength text (one-byte
// length), a caller-buffer size byte, then the reply text.
#include "commands/Capabilities.h"
#include "commands/ReplyField.h"
#include "flat/Conversions.h"
#include "fuzz/FuzzInput.h"
#include "monitor/ResultBuffer.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using opm_fuzz::FuzzInput;

const char* const kWavelengths[] = {"1550", "1310", "1480", "850", "980"};

bool isKnownWavelength(const std::string& text)
{
    for (const char* known : kWavelengths)
        if (text == known)
            return true;
    return false;
}

// Runs `rule`; true when it answered, false when it failed with the one
// failure the rules have. Any other exception escapes and ends the run.
template <class Rule>
bool answers(Rule&& rule)
{
    try {
        rule();
        return true;
    } catch (const std::out_of_range& e) {
        FUZZ_REQUIRE(std::strcmp(e.what(), "invalid string position") == 0);
        return false;
    }
}

void checkModelRules(const std::string& model, const std::string& wavelength)
{
    int floor = 0;
    const bool floorAnswered = answers([&] { floor = opm::powerFloor(model); });
    FUZZ_REQUIRE(floorAnswered == (model.size() >= 3));
    if (floorAnswered) {
        const char c = model[2];
        FUZZ_REQUIRE(floor == (c == '1' ? -2000 : c == '2' ? -1600 : 0));
    }

    bool polarization = false;
    const bool polarizationAnswered = answers([&] { polarization = opm::isPolarizationSupported(model); });
    FUZZ_REQUIRE(polarizationAnswered == (model.size() >= 4));
    if (polarizationAnswered)
        FUZZ_REQUIRE(polarization == (model[3] == '2' || model[3] == '4' || model[3] == '6'));

    auto checkWavelength = [&](const std::string& text) {
        bool supported = false;
        const bool answered = answers([&] { supported = opm::isWavelengthSupported(model, text); });
        // Position 3 is read on every call; a row reads at most up to 8.
        if (model.size() < 4)
            FUZZ_REQUIRE(!answered);
        if (model.size() >= 9)
            FUZZ_REQUIRE(answered);
        // Group '0' always takes 1550, without reading further.
        if (model.size() >= 4 && model[3] == '0' && text == "1550")
            FUZZ_REQUIRE(answered && supported);
        if (!answered || !supported)
            return;
        FUZZ_REQUIRE(isKnownWavelength(text));
        FUZZ_REQUIRE(model[3] != '\0' && std::strchr("0CEGK246", model[3]));
        // Only the groups of letters know 850; 1480 belongs to group '0'.
        if (text == "850")
            FUZZ_REQUIRE(std::strchr("CEGK", model[3]));
        if (text == "1480")
            FUZZ_REQUIRE(model[3] == '0' && model[8] == '2');
    };
    checkWavelength(wavelength);
    for (const char* known : kWavelengths)
        checkWavelength(known);
}

void checkReplyFields(const std::string& reply)
{
    // The windows the members read: from 7 at most 5 (power), from 9 at
    // most 4 (battery), from 10 at most 4 (wavelength).
    struct Window {
        std::size_t position, count;
        int low, high;
    };
    const Window windows[] = {{7, 5, -9999, 99999}, {9, 4, -999, 9999}, {10, 4, -999, 9999}};
    for (const Window& w : windows) {
        // A window that reaches the reply gives its leading number, or
        // fails as holding none exactly when it has no digit after its
        // white space and one optional sign.
        int value = 0;
        bool holdsNone = false;
        bool answered = false;
        try {
            answered = answers([&] { value = opm::field::number(reply, w.position, w.count); });
        } catch (const std::runtime_error& e) {
            FUZZ_REQUIRE(std::strcmp(e.what(), "Reply holds no number") == 0);
            holdsNone = true;
        }
        FUZZ_REQUIRE(answered || holdsNone ? reply.size() >= w.position : reply.size() < w.position);
        if (reply.size() >= w.position) {
            const std::string window = reply.substr(w.position, w.count);
            std::size_t i = 0;
            while (i < window.size() && std::isspace(static_cast<unsigned char>(window[i])))
                ++i;
            if (i < window.size() && (window[i] == '+' || window[i] == '-'))
                ++i;
            const bool digit = i < window.size() && window[i] >= '0' && window[i] <= '9';
            FUZZ_REQUIRE(holdsNone == !digit);
        }
        if (answered)
            FUZZ_REQUIRE(value >= w.low && value <= w.high);
    }

    char rate = 0;
    FUZZ_REQUIRE(answers([&] { rate = opm::field::at(reply, 8); }) == (reply.size() > 8));
    (void)rate;
    std::string mode;
    FUZZ_REQUIRE(answers([&] { mode = opm::field::slice(reply, 9, 3); }) == (reply.size() >= 9));
    FUZZ_REQUIRE(mode.size() <= 3);
    std::string polarization;
    FUZZ_REQUIRE(answers([&] { polarization = opm::field::slice(reply, 7, 2); }) == (reply.size() >= 7));
    FUZZ_REQUIRE(polarization.size() <= 2);

    // The whole text as a number: clamped, never undefined.
    (void)opm::field::leadingInt(reply);

    // Into the shared buffer: cut at 254 bytes, always terminated.
    const char* stored = opm::storeResult(reply);
    const std::size_t length = std::strlen(stored);
    FUZZ_REQUIRE(length <= opm::kResultBufferSize - 1);
    FUZZ_REQUIRE(std::memcmp(stored, reply.data(), length) == 0);
}

void checkConversions(const std::string& reply, int size)
{
    const char first = reply.empty() ? '\0' : reply[0];
    const char* mode = opm::flat::modeText(first);
    FUZZ_REQUIRE(mode == nullptr || (first == 'a' && std::strcmp(mode, "abs") == 0) ||
                 (first == 'r' && std::strcmp(mode, "rel") == 0));

    const std::string text(reply.c_str());  // as a C caller would pass it
    const char code = opm::flat::modeCode(text.c_str());
    FUZZ_REQUIRE(code == (text.empty() ? 'e' : text[0]));
    const int number = opm::flat::polarizationNumber(text.c_str());
    FUZZ_REQUIRE(number >= 0 && number <= 9);

    int polarization = 0;
    std::memcpy(&polarization, reply.data(), std::min(reply.size(), sizeof polarization));
    FUZZ_REQUIRE(opm::flat::polarizationText(polarization) == "p" + std::to_string(polarization));

    // A caller buffer of exactly `size` bytes: the copy stays inside it.
    const std::size_t room = size > 0 ? static_cast<std::size_t>(size) : 0;
    std::unique_ptr<char[]> buffer(new char[room + 1]);
    char* target = room ? buffer.get() : nullptr;
    FUZZ_REQUIRE(opm::flat::copyOut(text.c_str(), target, size) == static_cast<int>(text.size()));
    if (room)
        for (std::size_t i = 0; i < room; ++i)
            FUZZ_REQUIRE(buffer[i] == (i < text.size() ? text[i] : '\0'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input(data, size);
    const std::string model = input.shortText();
    const std::string wavelength = input.shortText();
    const int bufferSize = static_cast<int>(input.byte()) - 4;  // -4 to 251
    const std::string reply = input.rest();

    checkModelRules(model, wavelength);
    checkReplyFields(reply);
    checkConversions(reply, bufferSize);
    return 0;
}
