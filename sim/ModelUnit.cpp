/*
 * Works out what the simulated unit says to a command line and keeps the settings that such lines
 * change. ModelUnit::answer() splits the line at its first blank: without one the word is sought
 * among the reading commands, with one among the settings. Readings come from state_, except the
 * power, which is drawn from power_ and converted by powerCount(). commandWords() repeats the
 * words answer() knows, so a new command has to be added in both places.
 */
#include "sim/ModelUnit.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "sim/Script.h"

namespace opm::sim {

namespace {

// What the unit answers besides the values.
constexpr char kInvalidValue[] = "invalid value";
constexpr char kUnknownCommand[] = "unknown command";

// The counts that fit in five characters, sign included.
constexpr int kMinCount = -9999;
constexpr int kMaxCount = 99999;

// The length limit keeps the number small enough for atoi, and a sign or blank is refused.
bool isDigits(const std::string& text, std::size_t maxLength)
{
    return !text.empty() && text.size() <= maxLength &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// -50 dBm gives -2000; -300 dBm would give -12000 and is held at -9999. NaN must be caught first,
// since clamping does not remove it and converting it to int is undefined. Infinities end at the
// limits, because the clamp comes before the conversion.
int powerCount(double dbm)
{
    if (std::isnan(dbm))
        return 0;
    const double count = std::round(dbm * 40.0);
    return static_cast<int>(std::clamp(count, static_cast<double>(kMinCount), static_cast<double>(kMaxCount)));
}

ModelUnit::ModelUnit(UnitState state, PowerSource power) : state_(std::move(state)), power_(std::move(power)) {}

std::string ModelUnit::answer(const std::string& line)
{
    const std::string text = Script::text(line);
    const std::string word = Script::word(line);
    // For "stlambda 1310" the value is "1310": everything after the first blank, further blanks
    // included.
    const std::size_t blank = text.find(' ');
    const bool hasValue = blank != std::string::npos;
    const std::string value = hasValue ? text.substr(blank + 1) : std::string();

    if (!hasValue) {
        if (word == "rdinfo")
            return "Model : " + state_.model + "\r\nSerialNumber : " + state_.serial;
        if (word == "rdrev")
            return state_.revision;
        // Draws a new value from the source on each call, so asking twice may give two different
        // readings.
        if (word == "rdpwr")
            return std::to_string(powerCount(power_.next()));
        if (word == "rdbatt")
            return " " + std::to_string(state_.battery);  // one character before the level
        if (word == "rdlambda")
            return std::to_string(state_.wavelength);
        if (word == "rdrate")
            return std::string(1, state_.rate);
        if (word == "rdmmode")
            return state_.mode;
        if (word == "rdpol")
            return state_.polarization;
    } else {
        if (word == "stlambda") {
            // Any one to four digits are taken, whatever the model: "0850" stores 850, while
            // "-850" and "15500" are invalid.
            if (!isDigits(value, 4))
                return kInvalidValue;
            state_.wavelength = std::atoi(value.c_str());
            return {};
        }
        if (word == "strate") {
            if (value != "f" && value != "s")
                return kInvalidValue;
            state_.rate = value[0];
            return {};
        }
        if (word == "stmmode") {
            if (value != "abs" && value != "rel")
                return kInvalidValue;
            state_.mode = value;
            return {};
        }
        if (word == "stpol") {
            if (value != "p1" && value != "p2")
                return kInvalidValue;
            state_.polarization = value;
            return {};
        }
    }
    // Also reached by a reading command with a value, such as "rdlambda 5", and by a setting
    // without a blank.
    return kUnknownCommand;
}

// Built on first use and kept until the program ends, so the returned reference stays valid for
// callers.
const std::vector<std::string>& commandWords()
{
    static const std::vector<std::string> words = {"rdinfo", "rdrev",   "rdpwr",  "rdbatt",  "rdlambda", "rdrate",
                                                   "rdmmode", "rdpol",  "stlambda", "strate", "stmmode", "stpol"};
    return words;
}

bool isCommandWord(const std::string& word)
{
    const auto& words = commandWords();
    return std::find(words.begin(), words.end(), word) != words.end();
}

std::string commandWordList()
{
    std::string list;
    for (const std::string& word : commandWords())
        list += (list.empty() ? "" : ", ") + word;
    return list;
}

}  // namespace opm::sim
