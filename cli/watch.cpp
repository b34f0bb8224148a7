// `opm watch`: a live view for aligning a fibre. On a terminal, a full
// screen per unit: the present reading large, a bar on a dBm scale, minimum,
// maximum and mean since the start or the last reset, a peak hold, and the
// readings per second; `q` quits, `r` resets, `p` lets the peak hold go.
// When standard output is not a terminal, one line per reading, as `opm
// power` prints them.
#include "log.h"
#include "os.h"
#include "rounds.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>

#ifdef OPM_HAVE_CURSES
#include <clocale>
#include <curses.h>
#endif

namespace opm::cli {

namespace {

using os::Clock;

struct WatchOptions {
    std::vector<std::string> ports;
    std::string count, interval = "0.1", duration, average = "1", hold = "3";
    bool utc = false;
};

int plainLines(std::vector<std::unique_ptr<Source>>& sources, const RunPlan& plan, bool utc)
{
    RowLog lines(Format::text, "-", Existing::overwrite);
    bool failed = false;
    runRounds(sources, plan, [&](const Round& round) {
        const std::string time = isoTime(round.time, utc);
        for (std::size_t i = 0; i < sources.size(); ++i)
            if (round.readings[i]) {
                lines.add(time, *sources[i], *round.readings[i]);
                failed = failed || round.readings[i]->status == Status::failed;
            }
        lines.endRound();
        return true;
    });
    lines.close();
    return failed ? kExitFailure : 0;
}

#ifdef OPM_HAVE_CURSES

// What the screen shows of one unit.
class Gauge {
public:
    explicit Gauge(double holdSeconds) : hold_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(holdSeconds))) {}

    void add(const Reading& reading, Clock::time_point at)
    {
        // Readings in dB and in dBm make no common minimum or mean: a unit
        // that comes back in the other mode starts its figures afresh.
        if (last_ && last_->identity.relative != reading.identity.relative)
            reset();
        last_ = reading;
        stamps_.push_back(at);
        while (!stamps_.empty() && at - stamps_.front() > std::chrono::seconds(2))
            stamps_.pop_front();
        if (reading.status != Status::ok)
            return;
        const double value = reading.value;
        min_ = count_ ? std::min(min_, value) : value;
        max_ = count_ ? std::max(max_, value) : value;
        linearSum_ += std::pow(10.0, value / 10.0);
        ++count_;
        // The peak hold is the highest reading of the last `hold_`: a window
        // whose front is its maximum.
        while (!window_.empty() && window_.back().second <= value)
            window_.pop_back();
        window_.emplace_back(at, value);
        expire(at);
    }

    void expire(Clock::time_point now)
    {
        while (window_.size() > 1 && now - window_.front().first > hold_)
            window_.pop_front();
    }

    void reset()
    {
        count_ = 0;
        linearSum_ = 0;
        window_.clear();
        stamps_.clear();
        since_ = std::chrono::system_clock::now();
    }
    void resetPeak()
    {
        if (!window_.empty())
            window_.erase(window_.begin(), window_.end() - 1);
    }

    const std::optional<Reading>& last() const { return last_; }
    long count() const { return count_; }
    double min() const { return min_; }
    double max() const { return max_; }
    double mean() const { return 10.0 * std::log10(linearSum_ / count_); }
    std::optional<double> peak() const
    {
        return window_.empty() ? std::nullopt : std::optional<double>(window_.front().second);
    }
    double perSecond(Clock::time_point now) const
    {
        if (stamps_.size() < 2)
            return 0.0;
        const double span = std::chrono::duration<double>(now - stamps_.front()).count();
        return span > 0 ? (stamps_.size() - 1) / span : 0.0;
    }
    std::chrono::system_clock::time_point since() const { return since_; }

private:
    Clock::duration hold_;
    std::optional<Reading> last_;
    std::deque<Clock::time_point> stamps_;
    std::deque<std::pair<Clock::time_point, double>> window_;
    long count_ = 0;
    double min_ = 0, max_ = 0, linearSum_ = 0;
    std::chrono::system_clock::time_point since_ = std::chrono::system_clock::now();
};

// Digits five rows high, drawn as blocks of reverse video.
const char* const kBigFont[][5] = {
    {"###", "# #", "# #", "# #", "###"},  // 0
    {"  #", "  #", "  #", "  #", "  #"},  // 1
    {"###", "  #", "###", "#  ", "###"},  // 2
    {"###", "  #", "###", "  #", "###"},  // 3
    {"# #", "# #", "###", "  #", "  #"},  // 4
    {"###", "#  ", "###", "  #", "###"},  // 5
    {"###", "#  ", "###", "# #", "###"},  // 6
    {"###", "  #", "  #", "  #", "  #"},  // 7
    {"###", "# #", "###", "# #", "###"},  // 8
    {"###", "# #", "###", "  #", "###"},  // 9
};

void bigText(int row, int column, const std::string& text)
{
    for (char c : text) {
        for (int line = 0; line < 5; ++line) {
            const char* glyph = c >= '0' && c <= '9' ? kBigFont[c - '0'][line]
                                : c == '-'           ? (line == 2 ? "###" : "   ")
                                : c == '.'           ? (line == 4 ? " # " : "   ")
                                                     : "   ";
            for (int x = 0; x < 3; ++x) {
                if (glyph[x] == '#')
                    attron(A_REVERSE);
                mvaddch(row + line, column + x, ' ');
                attroff(A_REVERSE);
            }
        }
        column += c == '.' ? 3 : 4;
    }
}

// The terminal's sequences that end the view: the keypad back to normal,
// plain text, out of the alternate screen, the cursor shown.
std::string leaveSequences()
{
    std::string out;
    for (const char* name : {"rmkx", "sgr0", "rmcup", "cnorm"}) {
        const char* text = tigetstr(const_cast<char*>(name));
        if (text && text != reinterpret_cast<const char*>(-1))
            out += text;
    }
    return out;
}

class Screen {
public:
    Screen()
    {
        std::setlocale(LC_ALL, "");
        // A second Ctrl-C ends the tool at once, without endwin(): the OS
        // layer puts the terminal back then.
        os::holdTerminal();
        initscr();
        cbreak();
        noecho();
        keypad(stdscr, TRUE);
        curs_set(0);
        os::leaveTerminalWith(leaveSequences());
    }
    ~Screen()
    {
        endwin();
        os::releaseTerminal();
    }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;
};

void drawUnit(int top, bool big, const Source& source, const Gauge& gauge, Clock::time_point now)
{
    const int width = std::max(COLS, 40);
    attron(A_BOLD);
    mvprintw(top, 0, "%s", source.port().c_str());
    attroff(A_BOLD);
    const std::optional<Reading>& last = gauge.last();
    const Identity identity = last ? last->identity : Identity{};
    printw("  serial %s", identity.serial.empty() ? "-" : identity.serial.c_str());
    mvprintw(top, width - 20, "%8.1f readings/s", gauge.perSecond(now));

    int row = top + 1;
    std::string now_text = "waiting for the first reading";
    if (last)
        now_text = showReading(*last);
    if (big) {
        if (last && last->status == Status::ok)
            bigText(row, 2, fixed2(last->value));
        row += 6;
    }
    mvprintw(row++, 2, "now   %s", now_text.c_str());

    // The bar: from `low` to `high` in the unit's scale, the peak hold as |.
    const bool relative = identity.relative;
    const double low = relative ? -30.0 : -70.0, high = relative ? 30.0 : 10.0;
    const int span = std::max(width - 24, 10);
    const auto position = [&](double value) {
        return static_cast<int>(std::lround(std::clamp((value - low) / (high - low), 0.0, 1.0) * span));
    };
    const int filled = last && last->status == Status::ok ? position(last->value) : 0;
    const std::optional<double> peak = gauge.peak();
    mvaddch(row, 2, '[');
    for (int x = 0; x < span; ++x) {
        const bool atPeak = peak && x == std::min(position(*peak), span - 1);
        addch(atPeak ? '|' : x < filled ? '#' : '.');
    }
    printw("] %+.0f..%+.0f %s", low, high, identity.unit());
    ++row;

    if (gauge.count() > 0)
        mvprintw(row, 2, "min %.2f  max %.2f  mean %.2f  peak %s %s", gauge.min(), gauge.max(), gauge.mean(),
                 peak ? fixed2(*peak).c_str() : "-", identity.unit());
    else
        mvprintw(row, 2, "min -  max -  mean -  peak -");
}

int fullScreen(std::vector<std::unique_ptr<Source>>& sources, const RunPlan& plan, double hold)
{
    std::vector<Gauge> gauges(sources.size(), Gauge(hold));
    std::vector<std::string> failures;
    {
        Screen screen;
        Clock::time_point lastDrawn{};
        bool dirty = true;
        const auto draw = [&](Clock::time_point now) {
            erase();
            attron(A_BOLD);
            mvprintw(0, 0, "opm watch");
            attroff(A_BOLD);
            printw("  %zu unit%s    q quit   r reset   p let the peak hold go", sources.size(),
                   sources.size() == 1 ? "" : "s");
            const bool big = LINES >= 2 + static_cast<int>(sources.size()) * 11;
            const int height = big ? 11 : 5;
            for (std::size_t i = 0; i < sources.size(); ++i)
                drawUnit(2 + static_cast<int>(i) * height, big, *sources[i], gauges[i], now);
            refresh();
            lastDrawn = now;
            dirty = false;
        };
        // Keys are taken while the run waits for its next round.
        const auto keys = [&](Clock::time_point until) {
            for (;;) {
                const Clock::time_point now = Clock::now();
                if (os::stopRequested())
                    return false;
                for (Gauge& gauge : gauges)
                    gauge.expire(now);
                if (dirty || now - lastDrawn > std::chrono::milliseconds(250))
                    draw(now);
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
                timeout(static_cast<int>(std::clamp<long long>(left, 0, 100)));
                const int key = getch();
                if (key == 'q' || key == 'Q')
                    return false;
                if (key == 'r' || key == 'R') {
                    for (Gauge& gauge : gauges)
                        gauge.reset();
                    dirty = true;
                } else if (key == 'p' || key == 'P') {
                    for (Gauge& gauge : gauges)
                        gauge.resetPeak();
                    dirty = true;
                } else if (key == KEY_RESIZE) {
                    dirty = true;
                } else if (key == ERR && left <= 0) {
                    return true;
                }
            }
        };
        runRounds(
            sources, plan,
            [&](const Round& round) {
                const Clock::time_point now = Clock::now();
                for (std::size_t i = 0; i < sources.size(); ++i)
                    if (round.readings[i]) {
                        gauges[i].add(*round.readings[i], now);
                        if (round.readings[i]->status == Status::failed)
                            failures.push_back(round.readings[i]->message);
                    }
                // Drawn at most 30 times a second, however fast the units are.
                if (now - lastDrawn > std::chrono::milliseconds(33))
                    draw(now);
                else
                    dirty = true;
                return true;
            },
            keys);
        // A run that ended by itself (every unit failed, --count) stays
        // on the screen until a key.
        if (!os::stopRequested() && !failures.empty()) {
            draw(Clock::now());
            timeout(100);
            while (getch() == ERR && !os::stopRequested()) {
            }
        }
    }
    for (const std::string& failure : failures)
        std::fprintf(stderr, "opm: %s\n", failure.c_str());
    return failures.empty() ? 0 : kExitFailure;
}

#endif  // OPM_HAVE_CURSES

int runWatch(const WatchOptions& options)
{
    const RunPlan plan = parsePlan(options.count, options.interval, options.duration, options.average);
    const double hold = parseSeconds(options.hold, "--hold");
    os::installStopHandler();
    std::vector<std::unique_ptr<Source>> sources;
    for (const std::string& port : options.ports)
        sources.push_back(std::make_unique<Source>(port));
#ifdef OPM_HAVE_CURSES
    if (os::stdoutIsTerminal())
        return fullScreen(sources, plan, hold);
#else
    (void)hold;
#endif
    return plainLines(sources, plan, options.utc);
}

}  // namespace

Command addWatch(CLI::App& app)
{
    auto options = std::make_shared<WatchOptions>();
    auto* watch = app.add_subcommand("watch", "A live view of one unit or several, for aligning a fibre");
    watch->add_option("PORT", options->ports, "Serial ports, one unit each")->required();
    watch->add_option("-i,--interval", options->interval, "Seconds from one reading to the next (0: as fast as the units answer)")
        ->type_name("SECONDS")
        ->capture_default_str();
    watch->add_option("-a,--average", options->average, "Each reading shown is the mean of N, taken in mW")
        ->type_name("N")
        ->capture_default_str();
    watch->add_option("--hold", options->hold, "Seconds the peak hold keeps the highest reading")
        ->type_name("SECONDS")
        ->capture_default_str();
    watch->add_option("-n,--count", options->count, "End after N readings per unit")->type_name("N");
    watch->add_option("-d,--duration", options->duration, "End after this long, such as 90s, 10m, 2h")
        ->type_name("TIME");
    watch->add_flag("--utc", options->utc, "Time stamps of plain lines in UTC");
    watch->footer(
        "On a terminal, per unit: the present reading large; a bar from -70 to +10 dBm\n"
        "(-30 to +30 dB in relative mode) with the peak hold as |; minimum, maximum and\n"
        "mean since the start or the last reset; the peak hold, the highest reading of\n"
        "the last --hold seconds; readings per second.\n"
        "Keys: q quit; r reset minimum, maximum, mean and peak; p let the peak hold go.\n"
        "Not on a terminal: one line per reading, as opm power prints them.\n"
        "Exit codes: 0 done, 1 a unit failed, 2 bad command line.");
    return {watch, [options] { return runWatch(*options); }};
}

}  // namespace opm::cli
