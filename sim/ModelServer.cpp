/*
 * Answers the lines that a simulated unit receives, with faults and wire timing added.
 * Impl::respond() ends a running stream, counts the line and tries mode switch, hang-up, silence
 * and stream in turn; what is left goes to answered(), which builds an ordinary reply and delays
 * it. A separate thread feeds endless streams to the line. One mutex guards the unit, the random
 * generator, the line count and the hook, another guards the stream, and no method here holds both
 * at once.
 */
#include "sim/ModelServer.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "monitor/TraceBytes.h"
#include "sim/Script.h"
#include "sim/SimUnit.h"

namespace opm::sim {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A stream without a baud rate of its own runs at the unit's line speed.
constexpr int kLineBaud = 57600;
// How often an endless stream hands the next bytes to the line.
constexpr milliseconds kStreamTick{10};

// Bytes that mean nothing to the host: no digits, letters or line ends, so
// they can form neither a value nor the prompt.
std::string junk(std::size_t count, std::mt19937& random)
{
    static constexpr char alphabet[] = "#%&*?~^|\x01\x02\x07\x1b\x7f\x80\x9c\xfe";
    // The bounds are inclusive and sizeof counts the terminating zero, hence minus 2: the array's
    // 17 bytes give indices 0 to 15.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::string bytes(count, ' ');
    for (char& c : bytes)
        c = alphabet[pick(random)];
    return bytes;
}

// The reply in `count` pieces of nearly equal size, `pause` apart.
Reply splitInto(const Reply& reply, int count, milliseconds pause)
{
    // Joining the pieces discards the pauses they carried, so a split has to come before any delay
    // is added.
    std::string bytes;
    for (const Piece& piece : reply.parts)
        bytes += piece.bytes;
    // There are never more pieces than bytes and never fewer than one; an empty reply becomes a
    // single empty piece.
    const std::size_t n = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(count, 1)), 1, std::max<std::size_t>(bytes.size(), 1));
    std::vector<Piece> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Each end is computed from the full size, so rounding loses nothing: 10 bytes in 3 pieces
        // end at 3, 6 and 10. The last end is the size itself.
        const std::size_t end = bytes.size() * (i + 1) / n;
        pieces.push_back(Piece{bytes.substr(start, end - start), i == 0 ? milliseconds{0} : pause});
        start = end;
    }
    return Reply::pieces(std::move(pieces));
}

}  // namespace

struct ModelServer::Impl {
    // The generator is seeded through this->faults because the parameter of the same name has been
    // moved from by then. This relies on faults being declared before random.
    Impl(SimUnit& line, ModelUnit unit, Faults faults, LineTiming timing, Trace* trace)
        : line(line), faults(std::move(faults)), timing(timing), trace(trace), unit(std::move(unit)),
          random(this->faults.seed) {}

    Reply respond(const std::string& received);
    Reply answered(const std::string& received, const std::string& word);
    void startStream(std::string head, std::string repeated);
    void stopStream();
    void streamLoop();

    // Held by reference and used until the server's destructor, so the SimUnit must outlive the
    // server.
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
    // Signalled when a stream starts, when it stops and when the thread must quit.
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
        // The number and the hook are copied out so that the rest runs unlocked: a hook may then
        // call state(), which takes the same mutex.
        number = ++lines;
        hook = hangUpHook;
    }
    if (faults.modeSwitchAt > 0 && number == faults.modeSwitchAt) {
        // As if someone pressed the unit's mode key just before this line.
        std::lock_guard<std::mutex> lock(mutex);
        // Goes through the unit's own setting command, so "abs" becomes "rel" and anything else
        // becomes "abs". The answer is dropped and the line count does not change.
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
    // The test for a positive silentEvery also keeps the remainder from dividing by zero.
    if (faults.silent.count(word) || (faults.silentEvery > 0 && number % faults.silentEvery == 0)) {
        if (trace)
            trace->note("does not answer");
        return Reply::silent();
    }
    if (faults.stream.count(word)) {
        std::string repeated;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The unit is asked once and that one answer repeats, so a streamed power reading does
            // not change. The added CR LF also means the text is never empty, which streamLoop()
            // needs to index it and to take a remainder by its size.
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
        // An ignored command never reaches the unit; the empty text is what an accepted setting
        // would give.
        text = faults.ignore.count(word) ? std::string() : unit.answer(received);
        // The unit has already acted on the line, so a setting takes effect even though its answer
        // is junk. At least 8 bytes come out, also where the real answer is empty.
        if (faults.garbage.count(word))
            text = junk(std::max<std::size_t>(text.size(), 8), random);
    }
    Reply reply = Reply::standard(received, text);
    // First of the timing steps, since splitInto() would wipe out the pauses that the later ones
    // add.
    if (const auto split = faults.split.find(word); split != faults.split.end())
        reply = splitInto(reply, split->second, faults.splitPause);
    if (const auto late = faults.late.find(word); late != faults.late.end())
        reply = Reply::delayed(late->second, std::move(reply));
    if (timing.latency.count() > 0)
        reply = Reply::delayed(timing.latency, std::move(reply));
    reply = paced(std::move(reply), timing.baud);

    if (trace) {
        // The trace gets the bytes of all pieces as one text, with the sum of their pauses.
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
        // One thread serves all streams: it starts with the first and then waits between them.
        // None is started after quit is set, as the destructor may be past its join by then.
        if (!streamer.joinable() && !quit)
            streamer = std::thread([this] { streamLoop(); });
    }
    streamChanged.notify_all();
}

void ModelServer::Impl::stopStream()
{
    {
        std::lock_guard<std::mutex> lock(streamMutex);
        // Without a stream the line's output is left alone, so a normal reply still on its way is
        // not cut off.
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
        // Waiting releases streamMutex, so an idle streamer does not block startStream() or
        // stopStream().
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
            // Counts from the start of the stream and subtracts what was sent, so rounding and
            // late ticks do not add up. If a byte takes 10 bits, 57600 baud makes 57 bytes due
            // after 10 ms and 115 after 20 ms, so the second chunk has 58.
            const long long due = micros * baud / (kBitsPerByte * 1000000) - sent;
            std::string chunk;
            while (static_cast<long long>(chunk.size()) < due) {
                if (!pending.empty()) {
                    // The echo goes out first, possibly over several ticks; the repeated answer
                    // follows once it is used up.
                    const std::size_t take = std::min<std::size_t>(pending.size(), static_cast<std::size_t>(due) - chunk.size());
                    chunk += pending.substr(0, take);
                    pending.erase(0, take);
                } else {
                    chunk += streamRepeated[position];
                    // The position outlives the chunk, so an answer cut by a tick goes on where it
                    // stopped.
                    position = (position + 1) % streamRepeated.size();
                }
            }
            if (!chunk.empty()) {
                line.send(chunk);
                sent += static_cast<long long>(chunk.size());
            }
            // This wait is where the lock is let go during a stream, which gives stopStream() its
            // chance; a stop or quit ends it before the tick is over.
            streamChanged.wait_for(lock, kStreamTick, [&] { return quit || !streaming; });
        }
    }
}

ModelServer::ModelServer(SimUnit& line, ModelUnit unit, Faults faults, LineTiming timing, Trace* trace)
    : impl_(std::make_shared<Impl>(line, std::move(unit), std::move(faults), timing, trace))
{
    line.setResponder([impl = impl_](const std::string& received) { return impl->respond(received); });
}

// The order matters: the responder is removed first so that the line is no longer wired to this
// server, then the streamer is told to quit, then it is joined. The join happens without
// streamMutex, which the streamer must take again to leave its wait.
ModelServer::~ModelServer()
{
    impl_->line.setResponder({});
    {
        std::lock_guard<std::mutex> lock(impl_->streamMutex);
        // Set under the lock, so that the streamer cannot miss it between testing its condition
        // and going to sleep.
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

// Returns a copy made while the lock is held; a reference could change under the caller with the
// next line received.
UnitState ModelServer::state() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->unit.state();
}

}  // namespace opm::sim
