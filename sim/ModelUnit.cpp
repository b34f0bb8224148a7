#include "sim/ModelUnit.h"

#include <iostream>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <thread>
#include <utility>

#include "monitor/TraceBytes.h"
#include "sim/Script.h"
#include "sim/SimUnit.h"

namespace opm::sim {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the unit answers besides the values.
constexpr char kInvalidValue[] = "invalid value";
constexpr char kUnknownCommand[] = "unknown command";

// The counts that fit in five characters, sign included.
constexpr int kMinCount = -9999;
constexpr int kMaxCount = 99999;

// Bits on the wire per byte: start bit, 8 data bits, stop bit.
constexpr long kBitsPerByte = 10;
// A stream without a baud rate of its own runs at the unit's line speed.
constexpr int kLineBaud = 57600;
// How often an endless stream hands the next bytes to the line.
constexpr milliseconds kStreamTick{10};
// Wire pacing cuts a reply into chunks of about this much line time.
constexpr long kPacingChunkMicros = 2000;

bool isDigits(const std::string& text, std::size_t maxLength)
{
    return !text.empty() && text.size() <= maxLength &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// Bytes that mean nothing to the host: no digits, letters or line ends, so
// they can form neither a value nor the prompt.
std::string junk(std::size_t count, std::mt19937& random)
{
    static constexpr char alphabet[] = "#%&*?~^|\x01\x02\x07\x1b\x7f\x80\x9c\xfe";
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::string bytes(count, ' ');
    for (char& c : bytes)
        c = alphabet[pick(random)];
    return bytes;
}

// The reply in `count` pieces of nearly equal size, `pause` apart.
Reply splitInto(const Reply& reply, int count, milliseconds pause)
{
    std::string bytes;
    for (const Piece& piece : reply.parts)
        bytes += piece.bytes;
    const std::size_t n = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(count, 1)), 1, std::max<std::size_t>(bytes.size(), 1));
    std::vector<Piece> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t end = bytes.size() * (i + 1) / n;
        pieces.push_back(Piece{bytes.substr(start, end - start), i == 0 ? milliseconds{0} : pause});
        start = end;
    }
    return Reply::pieces(std::move(pieces));
}

std::string localTimeWithMillis()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(millis));
    return text;
}

}  // namespace

int powerCount(double dbm)
{
    if (std::isnan(dbm))
        return 0;
    const double count = std::round(dbm * 40.0);
    return static_cast<int>(std::clamp(count, static_cast<double>(kMinCount), static_cast<double>(kMaxCount)));
}

// ---- PowerSource ----------------------------------------------------------

PowerSource PowerSource::constant(double dbm)
{
    return sequence({dbm});
}

PowerSource PowerSource::sequence(std::vector<double> dbm)
{
    if (dbm.empty())
        throw std::invalid_argument("a power sequence needs at least one value");
    PowerSource source;
    source.values_ = std::move(dbm);
    return source;
}

PowerSource PowerSource::fromCsv(const std::string& path)
{
    std::ifstream file;
    if (path != "-") {
        file.open(path);
        if (!file)
            throw std::runtime_error(path + ": cannot open");
    }
    // "-": the levels come on standard input (read to its end first).
    std::istream& in = path == "-" ? std::cin : file;
    std::vector<double> values;
    std::string text;
    bool first = true;
    for (int lineNumber = 1; std::getline(in, text); ++lineNumber) {
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        const bool blank = text.find_first_not_of(" \t") == std::string::npos;
        if (blank || text[text.find_first_not_of(" \t")] == '#')
            continue;
        const std::string field = text.substr(text.rfind(',') == std::string::npos ? 0 : text.rfind(',') + 1);
        char* end = nullptr;
        const double value = std::strtod(field.c_str(), &end);
        const bool number = end != field.c_str() && std::string(end).find_first_not_of(" \t") == std::string::npos &&
                            std::isfinite(value);
        if (!number) {
            if (first) {  // a header line
                first = false;
                continue;
            }
            throw std::runtime_error(path + ":" + std::to_string(lineNumber) + ": not a number: " + field);
        }
        first = false;
        values.push_back(value);
    }
    if (values.empty())
        throw std::runtime_error(path + ": no readings");
    return sequence(std::move(values));
}

PowerSource& PowerSource::noise(double sigmaDb, std::uint32_t seed)
{
    sigma_ = sigmaDb;
    random_.seed(seed);
    return *this;
}

PowerSource& PowerSource::drift(double dbPerMinute)
{
    drift_ = dbPerMinute;
    return *this;
}

double PowerSource::next()
{
    double value = values_[position_];
    position_ = (position_ + 1) % values_.size();
    if (sigma_ > 0.0)
        value += std::normal_distribution<double>(0.0, sigma_)(random_);
    if (drift_ != 0.0) {
        const std::chrono::duration<double, std::ratio<60>> minutes = Clock::now() - start_;
        value += drift_ * minutes.count();
    }
    return value;
}

// ---- ModelUnit ------------------------------------------------------------

ModelUnit::ModelUnit(UnitState state, PowerSource power) : state_(std::move(state)), power_(std::move(power)) {}

std::string ModelUnit::answer(const std::string& line)
{
    const std::string text = Script::text(line);
    const std::string word = Script::word(line);
    const std::size_t blank = text.find(' ');
    const bool hasValue = blank != std::string::npos;
    const std::string value = hasValue ? text.substr(blank + 1) : std::string();

    if (!hasValue) {
        if (word == "rdinfo")
            return "Model : " + state_.model + "\r\nSerialNumber : " + state_.serial;
        if (word == "rdrev")
            return state_.revision;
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
    return kUnknownCommand;
}

// ---- Line timing ----------------------------------------------------------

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

// ---- Trace ----------------------------------------------------------------

Trace::Trace(const std::string& path) : out_(path, std::ios::out | std::ios::trunc)
{
    if (!out_)
        throw std::runtime_error(path + ": cannot open the trace file");
}

void Trace::write(const std::string& direction, const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    out_ << localTimeWithMillis() << ' ' << direction << ' ' << text << std::endl;
}

void Trace::received(const std::string& bytes) { write("host->unit", opm::trace::escaped(bytes)); }

void Trace::sent(const std::string& bytes, milliseconds after)
{
    std::string text = opm::trace::escaped(bytes);
    if (after.count() > 0)
        text += " (over " + std::to_string(after.count()) + " ms)";
    write("unit->host", text);
}

void Trace::note(const std::string& text) { write("unit", text); }

// ---- ModelServer ----------------------------------------------------------

struct ModelServer::Impl {
    Impl(SimUnit& line, ModelUnit unit, Faults faults, LineTiming timing, Trace* trace)
        : line(line), faults(std::move(faults)), timing(timing), trace(trace), unit(std::move(unit)),
          random(this->faults.seed) {}

    Reply respond(const std::string& received);
    Reply answered(const std::string& received, const std::string& word);
    void startStream(std::string head, std::string repeated);
    void stopStream();
    void streamLoop();

    SimUnit& line;
    const Faults faults;
    const LineTiming timing;
    Trace* trace;

    std::mutex mutex;  // the unit's state, the line count and the hang-up hook
    ModelUnit unit;
    std::mt19937 random;
    long lines = 0;
    std::function<void()> hangUpHook;

    // The endless stream, sent by its own thread while `streaming`.
    std::mutex streamMutex;
    std::condition_variable streamChanged;
    bool streaming = false;
    bool quit = false;
    std::string streamHead;
    std::string streamRepeated;
    std::thread streamer;
};

Reply ModelServer::Impl::respond(const std::string& received)
{
    if (trace)
        trace->received(received);
    // Any command line ends a stream that is running.
    stopStream();

    const std::string word = Script::word(received);
    long number;
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(mutex);
        number = ++lines;
        hook = hangUpHook;
    }
    if (faults.modeSwitchAt > 0 && number == faults.modeSwitchAt) {
        // As if someone pressed the unit's mode key just before this line.
        std::lock_guard<std::mutex> lock(mutex);
        unit.answer(std::string("stmmode ") + (unit.state().mode == "abs" ? "rel" : "abs") + "\r\n");
        if (trace)
            trace->note("switches its mode to " + unit.state().mode);
    }
    if (faults.hangUpAt > 0 && number == faults.hangUpAt) {
        if (trace)
            trace->note("hangs up");
        if (hook)
            hook();
        line.hangUp();  // from the responder: the line closes right after
        if (faults.onHangUp)
            faults.onHangUp();
        return Reply::silent();
    }
    if (faults.silent.count(word) || (faults.silentEvery > 0 && number % faults.silentEvery == 0)) {
        if (trace)
            trace->note("does not answer");
        return Reply::silent();
    }
    if (faults.stream.count(word)) {
        std::string repeated;
        {
            std::lock_guard<std::mutex> lock(mutex);
            repeated = unit.answer(received) + "\r\n";
        }
        if (trace)
            trace->note("streams " + opm::trace::escaped(repeated) + " without end");
        startStream(received, std::move(repeated));
        return Reply::silent();
    }
    return answered(received, word);
}

Reply ModelServer::Impl::answered(const std::string& received, const std::string& word)
{
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mutex);
        text = faults.ignore.count(word) ? std::string() : unit.answer(received);
        if (faults.garbage.count(word))
            text = junk(std::max<std::size_t>(text.size(), 8), random);
    }
    Reply reply = Reply::standard(received, text);
    if (const auto split = faults.split.find(word); split != faults.split.end())
        reply = splitInto(reply, split->second, faults.splitPause);
    if (const auto late = faults.late.find(word); late != faults.late.end())
        reply = Reply::delayed(late->second, std::move(reply));
    if (timing.latency.count() > 0)
        reply = Reply::delayed(timing.latency, std::move(reply));
    reply = paced(std::move(reply), timing.baud);

    if (trace) {
        std::string bytes;
        milliseconds over{0};
        for (const Piece& piece : reply.parts) {
            bytes += piece.bytes;
            over += piece.pause;
        }
        trace->sent(bytes, over);
    }
    return reply;
}

void ModelServer::Impl::startStream(std::string head, std::string repeated)
{
    {
        std::lock_guard<std::mutex> lock(streamMutex);
        streamHead = std::move(head);
        streamRepeated = std::move(repeated);
        streaming = true;
        if (!streamer.joinable() && !quit)
            streamer = std::thread([this] { streamLoop(); });
    }
    streamChanged.notify_all();
}

void ModelServer::Impl::stopStream()
{
    {
        std::lock_guard<std::mutex> lock(streamMutex);
        if (!streaming)
            return;
        streaming = false;
        // Under the lock: the streamer sends only while holding it, so
        // nothing of the stream is queued after this.
        line.cancelOutput();
    }
    streamChanged.notify_all();
    if (trace)
        trace->note("stream ended");
}

void ModelServer::Impl::streamLoop()
{
    const int baud = timing.baud > 0 ? timing.baud : kLineBaud;
    std::unique_lock<std::mutex> lock(streamMutex);
    while (!quit) {
        streamChanged.wait(lock, [&] { return quit || streaming; });
        if (quit)
            break;
        // Bytes are handed over as their wire time passes.
        const Clock::time_point start = Clock::now();
        std::string pending = streamHead;
        long long sent = 0;
        std::size_t position = 0;
        while (streaming && !quit) {
            const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
            const long long due = micros * baud / (kBitsPerByte * 1000000) - sent;
            std::string chunk;
            while (static_cast<long long>(chunk.size()) < due) {
                if (!pending.empty()) {
                    const std::size_t take = std::min<std::size_t>(pending.size(), static_cast<std::size_t>(due) - chunk.size());
                    chunk += pending.substr(0, take);
                    pending.erase(0, take);
                } else {
                    chunk += streamRepeated[position];
                    position = (position + 1) % streamRepeated.size();
                }
            }
            if (!chunk.empty()) {
                line.send(chunk);
                sent += static_cast<long long>(chunk.size());
            }
            streamChanged.wait_for(lock, kStreamTick, [&] { return quit || !streaming; });
        }
    }
}

ModelServer::ModelServer(SimUnit& line, ModelUnit unit, Faults faults, LineTiming timing, Trace* trace)
    : impl_(std::make_shared<Impl>(line, std::move(unit), std::move(faults), timing, trace))
{
    line.setResponder([impl = impl_](const std::string& received) { return impl->respond(received); });
}

ModelServer::~ModelServer()
{
    impl_->line.setResponder({});
    {
        std::lock_guard<std::mutex> lock(impl_->streamMutex);
        impl_->quit = true;
        impl_->streaming = false;
    }
    impl_->streamChanged.notify_all();
    if (impl_->streamer.joinable())
        impl_->streamer.join();
}

Reply ModelServer::respond(const std::string& line) { return impl_->respond(line); }

void ModelServer::onHangUp(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->hangUpHook = std::move(hook);
}

UnitState ModelServer::state() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->unit.state();
}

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
