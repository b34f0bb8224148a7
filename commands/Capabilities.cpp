// The model capability rules, written as the tables they are.
#include "commands/Capabilities.h"

#include "commands/ReplyField.h"
#include "opm/PowerMonitor.h"

#include <cstddef>

namespace opm {

namespace {

constexpr std::size_t kFloorPosition = 2;
constexpr std::size_t kGroupPosition = 3;

// The model groups, by the character at position 3. Only capitals and
// digits name a group; anything else (a lower-case letter too) has none.
enum class Group { zero, letter, evenDigit, none };

Group groupOf(char g)
{
    switch (g) {
    case '0':
        return Group::zero;
    case 'C': case 'E': case 'G': case 'K':
        return Group::letter;
    case '2': case '4': case '6':
        return Group::evenDigit;
    default:
        return Group::none;
    }
}

// A row needs no further position when it always accepts.
constexpr std::size_t kAlways = 0;

struct WavelengthRow {
    Group group;
    const char* wavelength;
    std::size_t position;  // the character that decides, or kAlways
    char code;             // the character there that accepts
};

// A wavelength that no row of its group names is never supported, and
// nothing beyond position 3 is read for it.
constexpr WavelengthRow kWavelengthRows[] = {
    {Group::zero,      "1550", kAlways, 0},
    {Group::zero,      "1310", 7,       '1'},
    {Group::zero,      "1480", 8,       '2'},
    {Group::letter,    "1550", 6,       '0'},
    {Group::letter,    "1310", 6,       '1'},
    {Group::letter,    "850",  6,       '3'},
    {Group::letter,    "980",  6,       '4'},
    {Group::evenDigit, "1550", 6,       '0'},
    {Group::evenDigit, "1310", 6,       '1'},
    {Group::evenDigit, "980",  6,       '4'},
};

}  // namespace

int powerFloor(const std::string& model)
{
    switch (field::at(model, kFloorPosition)) {
    case '1':
        return -2000;
    case '2':
        return -1600;
    default:
        return 0;
    }
}

bool isWavelengthSupported(const std::string& model, const std::string& wavelengthText)
{
    const Group group = groupOf(field::at(model, kGroupPosition));
    for (const WavelengthRow& row : kWavelengthRows) {
        if (row.group != group || wavelengthText != row.wavelength)
            continue;
        return row.position == kAlways || field::at(model, row.position) == row.code;
    }
    return false;
}

bool isKnownWavelength(int wavelength) noexcept
{
    for (const int known : kKnownWavelengths)
        if (known == wavelength)
            return true;
    return false;
}

bool isPolarizationSupported(const std::string& model)
{
    return groupOf(field::at(model, kGroupPosition)) == Group::evenDigit;
}

}  // namespace opm
