/*
 * Speaks the client's side of telnet with the COM-PORT option, as a state machine that does no
 * input or output itself. Received bytes go through decode, which keeps the line's data and passes
 * option requests to negotiate and finished subnegotiations to subnegotiation. Replies gather in
 * outgoing until takeOutgoing hands them over, so the caller has to collect and send them after
 * decoding. The server's DO for COM-PORT, the reply to the offer in opening, is what releases the
 * line settings; its answers to them are recorded in acknowledged and baudRate.
 */
#include "link/Rfc2217.h"

namespace opm {
namespace rfc2217 {

namespace {

constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr std::uint8_t BINARY = 0, SUPPRESS_GO_AHEAD = 3, COM_PORT_OPTION = 44;

// The client's COM-PORT commands; the server answers each with the same
// code plus 100.
constexpr std::uint8_t SET_BAUDRATE = 1, SET_DATASIZE = 2, SET_PARITY = 3, SET_STOPSIZE = 4,
                       SET_CONTROL = 5, PURGE_DATA = 12;
constexpr std::uint8_t kServerOffset = 100;

constexpr std::uint8_t PARITY_NONE = 1, STOPSIZE_ONE = 1, CONTROL_NO_FLOW_CONTROL = 1;

std::string command(std::uint8_t verb, std::uint8_t option)
{
    return std::string{static_cast<char>(IAC), static_cast<char>(verb), static_cast<char>(option)};
}

// Frames one COM-PORT command as IAC SB 44 code value IAC SE. Only the value is escaped: a 0xFF in
// it would otherwise read as the start of a command, while the framing IACs must stay single.
std::string comPort(std::uint8_t code, const std::string& value)
{
    std::string out{static_cast<char>(IAC), static_cast<char>(SB), static_cast<char>(COM_PORT_OPTION),
                    static_cast<char>(code)};
    out += Session::escape(value);
    out += static_cast<char>(IAC);
    out += static_cast<char>(SE);
    return out;
}

}  // namespace

std::string Session::opening()
{
    return command(WILL, BINARY) + command(DO, BINARY) + command(WILL, SUPPRESS_GO_AHEAD) +
           command(DO, SUPPRESS_GO_AHEAD) + command(WILL, COM_PORT_OPTION);
}

std::string Session::escape(const std::string& data)
{
    if (data.find(static_cast<char>(IAC)) == std::string::npos)
        return data;
    std::string out;
    // The spare bytes cover a few doubled 0xFF; with more of them the string simply grows.
    out.reserve(data.size() + 8);
    for (char c : data) {
        out += c;
        if (static_cast<std::uint8_t>(c) == IAC)
            out += c;
    }
    return out;
}

std::string Session::purgeRequest(Purge what)
{
    // The enumerator goes on the wire as it is, so the values of Purge must be the protocol's own
    // codes.
    return comPort(PURGE_DATA, std::string(1, static_cast<char>(what)));
}

std::string Session::takeOutgoing()
{
    std::string out;
    // The swap leaves outgoing empty, so each reply is handed out once.
    out.swap(outgoing);
    return out;
}

Session::State* Session::ourState(std::uint8_t option)
{
    switch (option) {
    case BINARY:
        return &ourBinary;
    case SUPPRESS_GO_AHEAD:
        return &ourSuppressGoAhead;
    case COM_PORT_OPTION:
        return &comPortState;
    default:
        return nullptr;
    }
}

// COM-PORT is missing here because only our side offers it; a server's WILL for it is therefore
// answered with DONT.
Session::State* Session::theirState(std::uint8_t option)
{
    switch (option) {
    case BINARY:
        return &theirBinary;
    case SUPPRESS_GO_AHEAD:
        return &theirSuppressGoAhead;
    default:
        return nullptr;
    }
}

// Answers only a request that changes something: a DO in State::yes gets no second WILL, which
// keeps two ends from answering each other forever. Options without a state are refused when asked
// for, and their DONT or WONT needs no reply since they are already off.
void Session::negotiate(std::uint8_t how, std::uint8_t option)
{
    switch (how) {
    case DO:
    case DONT: {
        // About our side of the option.
        State* state = ourState(option);
        if (how == DO) {
            if (!state)
                outgoing += command(WONT, option);
            else if (*state == State::no)
                outgoing += command(WILL, option);
            if (state)
                *state = State::yes;
        } else {
            if (state && *state == State::yes)
                outgoing += command(WONT, option);
            if (state)
                *state = State::no;
            if (option == COM_PORT_OPTION)
                comPortRefusedFlag = true;
        }
        // The settings may go out only now, as a server that has not agreed to the option would
        // not understand the subnegotiations.
        if (option == COM_PORT_OPTION && how == DO)
            sendLineSettings();
        break;
    }
    case WILL:
    case WONT: {
        // About the server's side.
        State* state = theirState(option);
        if (how == WILL) {
            if (!state)
                outgoing += command(DONT, option);
            else if (*state == State::no)
                outgoing += command(DO, option);
            if (state)
                *state = State::yes;
        } else {
            if (state && *state == State::yes)
                outgoing += command(DONT, option);
            if (state)
                *state = State::no;
        }
        break;
    }
    default:
        break;
    }
}

void Session::sendLineSettings()
{
    // A repeated DO must not send the settings again in the middle of the line's traffic.
    if (settingsSent)
        return;
    settingsSent = true;
    // Most significant byte first, whatever the host's byte order; a rate of 9600 (0x2580) would
    // go out as 00 00 25 80.
    const std::string baud{static_cast<char>((kBaudRate >> 24) & 0xFF), static_cast<char>((kBaudRate >> 16) & 0xFF),
                           static_cast<char>((kBaudRate >> 8) & 0xFF), static_cast<char>(kBaudRate & 0xFF)};
    outgoing += comPort(SET_BAUDRATE, baud);
    outgoing += comPort(SET_DATASIZE, std::string(1, '\x08'));
    outgoing += comPort(SET_PARITY, std::string(1, static_cast<char>(PARITY_NONE)));
    outgoing += comPort(SET_STOPSIZE, std::string(1, static_cast<char>(STOPSIZE_ONE)));
    outgoing += comPort(SET_CONTROL, std::string(1, static_cast<char>(CONTROL_NO_FLOW_CONTROL)));
}

void Session::subnegotiation()
{
    // `sub` holds the option, then its bytes, with IAC IAC already undone.
    if (sub.size() < 2 || static_cast<std::uint8_t>(sub[0]) != COM_PORT_OPTION)
        return;
    const std::uint8_t code = static_cast<std::uint8_t>(sub[1]);
    // Codes below 100 are the client's own commands and are no answer. Above that the offset comes
    // off, so 101 is the answer to SET_BAUDRATE.
    if (code < kServerOffset)
        return;
    switch (code - kServerOffset) {
    case SET_BAUDRATE:
        if (sub.size() >= 6) {
            // from 2, 4 bytes, most significant first: the rate taken
            baudRate = 0;
            for (std::size_t i = 2; i < 6; ++i)
                baudRate = (baudRate << 8) | static_cast<std::uint8_t>(sub[i]);
        }
        // One bit for each answered setting: baud rate 1, data size 2, parity 4 and stop size 8,
        // together 15.
        acknowledged |= 1u;
        break;
    case SET_DATASIZE:
        acknowledged |= 2u;
        break;
    case SET_PARITY:
        acknowledged |= 4u;
        break;
    case SET_STOPSIZE:
        acknowledged |= 8u;
        break;
    case PURGE_DATA:
        // A count rather than a flag, so that the answers to several purges can be told apart.
        ++purgeCount;
        break;
    default:
        // SET-CONTROL's answer, notifications of line and modem state.
        break;
    }
}

// Filters the buffer in place and returns how many bytes of line data now stand at its front: 41
// FF FF 42 becomes 41 FF 42 and gives 3. Since kept never passes i, no unread byte is overwritten.
// The phase, verb and sub outlive the call, so a command split between two reads is carried on
// with the next one.
std::size_t Session::decode(char* data, std::size_t size)
{
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t byte = static_cast<std::uint8_t>(data[i]);
        switch (phase) {
        case Phase::data:
            if (byte == IAC)
                phase = Phase::command;
            else
                data[kept++] = data[i];
            break;
        case Phase::command:
            if (byte == IAC) {
                data[kept++] = data[i];  // IAC IAC: a 0xFF of the line
                phase = Phase::data;
            } else if (byte == WILL || byte == WONT || byte == DO || byte == DONT) {
                verb = byte;
                phase = Phase::option;
            } else if (byte == SB) {
                // Bytes left from the previous subnegotiation would shift the option and code that
                // are read from the front.
                sub.clear();
                phase = Phase::sub;
            } else {
                phase = Phase::data;  // NOP, GA and the like carry nothing here
            }
            break;
        case Phase::option:
            negotiate(verb, byte);
            phase = Phase::data;
            break;
        case Phase::sub:
            // Past 64 bytes the rest is dropped but still scanned for its end, so a long or
            // unending value cannot grow memory and the stream stays in step.
            if (byte == IAC)
                phase = Phase::subCommand;
            else if (sub.size() < 64)
                sub += data[i];
            break;
        case Phase::subCommand:
            if (byte == SE) {
                subnegotiation();
                phase = Phase::data;
            } else {
                // IAC IAC inside: a 0xFF of the value. Anything else is
                // malformed; its byte is taken as a value byte.
                if (sub.size() < 64)
                    sub += data[i];
                phase = Phase::sub;
            }
            break;
        }
    }
    return kept;
}

}  // namespace rfc2217
}  // namespace opm
