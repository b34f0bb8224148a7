// `opm watch`: a live view for aligning a fibre. On a terminal, a full
// screen per unit: the present reading large, a bar on a dBm scale, minimum,
// maximum and mean since the start or the last reset, a peak hold, and the
// readings per second; `q` quits, `r` resets, `p` lets the peak hold go.
// When standard output is not a terminal, one line per reading, as `opm
// power` prints them.
#include "log.h"
#include "os.h"
#include "run.h"
#include "tally.h"

#include <cstdlib>
#include <map>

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
    std::vector<std::string> ports, expects;
    std::string count, interval = "0.1", duration, average = "1", hold = "3", unit;
    bool utc = false;
    // A live view keeps every unit: one that went away is shown again when
    // it comes back.
    bool keepGoing = true;
};

int plainLines(const WatchOptions& options, const RunPlan& plan)
{
    const Linear linear = parseLinear(options.unit);
    Run run(options.ports, plan, options.keepGoing, options.expects);
    RowLog lines(Format::text, "-", Existing::overwrite, linear);
    std::map<std::string, Tally> tallies;
    bool failed = false;
    std::vector<opm::UnitRecord> batch;
    while (run.next(batch, Clock::now() + std::chrono::milliseconds(200))) {
        for (const opm::UnitRecord& record : batch) {
            lines.add(isoTime(record.time, options.utc), record);
            tallies[record.port].add(record);
            failed = failed || record.status == opm::RecordStatus::failed;
            if (record.status == opm::RecordStatus::failed)
                std::fprintf(stderr, "opm: %s\n", run.failureText(record).c_str());
            else if (record.status == opm::RecordStatus::reconnected)
                std::fprintf(stderr, "opm: %s\n", portSays(record).c_str());
        }
        lines.endBatch();
        checkTrace();
        if (run.refused())
            run.stop();
    }
    lines.close();
    for (const std::string& port : run.ports())
        std::fprintf(stderr, "opm: %s\n", tallies[port].summary(port, linear).c_str());
    return run.refused() ? kExitUsage : failed ? kExitFailure : 0;
}

#ifdef OPM_HAVE_CURSES

constexpr auto kRateWindow = std::chrono::seconds(2);

// `text` cut to `width` columns (at least 0), so that it ends on its line.
std::string clipped(const std::string& text, int width)
{
    if (width <= 0)
        return std::string();
    return text.size() <= static_cast<std::size_t>(width) ? text : text.substr(0, static_cast<std::size_t>(width));
}

// What the screen shows of one unit.
class Gauge {
public:
    explicit Gauge(double holdSeconds) : hold_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(holdSeconds))) {}

    void add(const opm::UnitRecord& reading, Clock::time_point at)
    {
        // Readings in dB and in dBm make no common minimum or mean: a unit
        // that comes back in the other mode starts its figures afresh.
        if (last_ && last_->relative != reading.relative)
            reset();
        last_ = reading;
        // The rate counts what the unit measured: a failure, an absence or a
        // model without readings is no reading.
        if (reading.status != opm::RecordStatus::ok && reading.status != opm::RecordStatus::belowFloor)
            return;
        stamps_.push_back(at);
        while (!stamps_.empty() && at - stamps_.front() > kRateWindow)
            stamps_.pop_front();
        if (reading.status != opm::RecordStatus::ok)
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
        // The newest reading stays however old it is, so a unit that has gone silent keeps a peak
        // to show.
        while (window_.size() > 1 && now - window_.front().first > hold_)
            window_.pop_front();
    }

    // Starts the figures afresh but keeps last_, so the present reading stays on the screen.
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
        // Keeps the newest reading alone, which makes it the peak at once; the window does not
        // become empty.
        if (!window_.empty())
            window_.erase(window_.begin(), window_.end() - 1);
    }

    const std::optional<opm::UnitRecord>& last() const { return last_; }
    long count() const { return count_; }
    double min() const { return min_; }
    double max() const { return max_; }
    double mean() const { return 10.0 * std::log10(linearSum_ / count_); }
    std::optional<double> peak() const
    {
        return window_.empty() ? std::nullopt : std::optional<double>(window_.front().second);
    }
    // Readings per second over the last two seconds: 0 once they stop.
    double perSecond(Clock::time_point now) const
    {
        std::size_t first = 0;
        while (first < stamps_.size() && now - stamps_[first] > kRateWindow)
            ++first;
        const std::size_t recent = stamps_.size() - first;
        if (recent < 2)
            return 0.0;
        const double span = std::chrono::duration<double>(now - stamps_[first]).count();
        return span > 0 ? (recent - 1) / span : 0.0;
    }
    std::chrono::system_clock::time_point since() const { return since_; }

private:
    Clock::duration hold_;
    std::optional<opm::UnitRecord> last_;
    std::deque<Clock::time_point> stamps_;
    // Time and value, oldest first, with the values strictly falling: the front is the peak and
    // the back the newest reading.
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

// Draws with its top left corner at row and column, five rows high. A character without a glyph
// comes out blank but takes its place.
void bigText(int row, int column, const std::string& text)
{
    for (char c : text) {
        for (int line = 0; line < 5; ++line) {
            const char* glyph = c >= '0' && c <= '9' ? kBigFont[c - '0'][line]
                                : c == '-'           ? (line == 2 ? "###" : "   ")
                                : c == '.'           ? (line == 4 ? " # " : "   ")
                                                     : "   ";
            for (int x = 0; x < 3; ++x) {
                // A lit cell is a blank in reverse video. Unlit cells are written too, with the
                // attribute off.
                if (glyph[x] == '#')
                    attron(A_REVERSE);
                mvaddch(row + line, column + x, ' ');
                attroff(A_REVERSE);
            }
        }
        // Glyphs are three cells wide with a gap of one. The point has blank cells on both sides
        // already, so it gets no gap: "-12.34" takes 23 columns.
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
        // tigetstr() gives null for a capability the terminal lacks and (char*)-1 for a name that
        // is no string capability; neither may be appended.
        if (text && text != reinterpret_cast<const char*>(-1))
            out += text;
    }
    return out;
}

class Screen {
public:
    Screen()
    {
        // Comes before initscr(), because curses takes its character encoding from the locale.
        std::setlocale(LC_ALL, "");
        // A second Ctrl-C ends the tool at once, without endwin(): the OS
        // layer puts the terminal back then.
        os::holdTerminal();
        initscr();
        // Keys arrive without Enter, while Ctrl-C still makes a signal, which raw() would
        // suppress.
        cbreak();
        noecho();
        // Makes the arrow keys arrive as KEY_UP and KEY_DOWN instead of escape sequences.
        keypad(stdscr, TRUE);
        curs_set(0);
        os::leaveTerminalWith(leaveSequences());
    }
    ~Screen()
    {
        // The reverse of the constructor: curses restores the terminal first, then the OS layer
        // lets go of it.
        endwin();
        os::releaseTerminal();
    }
    // A copy would end curses a second time in its destructor.
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;
};

void drawUnit(int top, bool big, const std::string& port, const Gauge& gauge, Clock::time_point now, Linear linear)
{
    const int width = std::max(COLS, 40);
    attron(A_BOLD);
    mvprintw(top, 0, "%s", port.c_str());
    attroff(A_BOLD);
    const std::optional<opm::UnitRecord>& last = gauge.last();
    const std::string serial = last ? last->serial : std::string();
    const bool relative = last && last->relative;
    const char* unit = relative ? "dB" : "dBm";
    printw("  serial %s", serial.empty() ? "-" : serial.c_str());
    mvprintw(top, width - 20, "%8.1f readings/s", gauge.perSecond(now));

    int row = top + 1;
    std::string now_text = "waiting for the first reading";
    if (last)
        now_text = showReading(*last, linear);
    if (big) {
        if (last && last->status == opm::RecordStatus::ok)
            bigText(row, 2, fixed2(last->value));
        row += 6;
    }
    // A long message ends at the edge: the bar below stays whole.
    mvprintw(row++, 2, "now   %s", clipped(now_text, COLS - 8).c_str());

    // The bar: from `low` to `high` in the unit's scale, the peak hold as |.
    const double low = relative ? -30.0 : -70.0, high = relative ? 30.0 : 10.0;
    const int span = std::max(width - 24, 10);
    const auto position = [&](double value) {
        return static_cast<int>(std::lround(std::clamp((value - low) / (high - low), 0.0, 1.0) * span));
    };
    const int filled = last && last->status == opm::RecordStatus::ok ? position(last->value) : 0;
    const std::optional<double> peak = gauge.peak();
    mvaddch(row, 2, '[');
    for (int x = 0; x < span; ++x) {
        const bool atPeak = peak && x == std::min(position(*peak), span - 1);
        addch(atPeak ? '|' : x < filled ? '#' : '.');
    }
    printw("] %+.0f..%+.0f %s", low, high, unit);
    ++row;

    if (gauge.count() > 0)
        mvprintw(row, 2, "min %.2f  max %.2f  mean %.2f  peak %s %s", gauge.min(), gauge.max(), gauge.mean(),
                 peak ? fixed2(*peak).c_str() : "-", unit);
    else
        mvprintw(row, 2, "min -  max -  mean -  peak -");
}

int fullScreen(const WatchOptions& options, const RunPlan& plan, double hold)
{
    const Linear linear = parseLinear(options.unit);
    Run run(options.ports, plan, true, options.expects);
    const std::vector<std::string>& ports = run.ports();
    std::vector<Gauge> gauges(ports.size(), Gauge(hold));
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < ports.size(); ++i)
        index[ports[i]] = i;
    std::vector<std::string> failures;
    {
        Screen screen;
        Clock::time_point lastDrawn{};
        bool dirty = true, over = false;
        std::size_t firstShown = 0;
        const auto draw = [&](Clock::time_point now) {
            erase();
            attron(A_BOLD);
            mvprintw(0, 0, "opm watch");
            attroff(A_BOLD);
            printw("  %zu unit%s    q quit   r reset   p let the peak hold go", ports.size(),
                   ports.size() == 1 ? "" : "s");
            const bool big = LINES >= 2 + static_cast<int>(ports.size()) * 11;
            const int height = big ? 11 : 5;
            // Units that do not fit: the arrow keys scroll, a note says how many.
            const std::size_t fit = static_cast<std::size_t>(std::max(1, (LINES - 3) / height));
            firstShown = std::min(firstShown, ports.size() > fit ? ports.size() - fit : 0);
            const std::size_t end = std::min(ports.size(), firstShown + fit);
            for (std::size_t i = firstShown; i < end; ++i)
                drawUnit(2 + static_cast<int>(i - firstShown) * height, big, ports[i], gauges[i], now, linear);
            if (firstShown > 0 || end < ports.size())
                mvprintw(LINES - 1, 0, "%zu more above, %zu more below (up and down arrows)", firstShown,
                         ports.size() - end);
            if (over)
                mvprintw(LINES - 1, std::max(0, COLS - 26), "run over: any key ends");
            refresh();
            lastDrawn = now;
            dirty = false;
        };
        std::vector<opm::UnitRecord> batch;
        for (;;) {
            if (os::stopRequested())
                break;
            // Keys first: q quits at once, whatever the units do.
            timeout(0);
            bool quit = false;
            for (int key = getch(); key != ERR; key = getch()) {
                if (over || key == 'q' || key == 'Q') {
                    quit = true;
                    break;
                }
                if (key == 'r' || key == 'R') {
                    for (Gauge& gauge : gauges)
                        gauge.reset();
                } else if (key == 'p' || key == 'P') {
                    for (Gauge& gauge : gauges)
                        gauge.resetPeak();
                } else if (key == KEY_DOWN) {
                    ++firstShown;
                } else if (key == KEY_UP && firstShown > 0) {
                    --firstShown;
                }
                dirty = true;
            }
            if (quit)
                break;
            Clock::time_point now = Clock::now();
            if (!over) {
                if (!run.next(batch, now + std::chrono::milliseconds(30))) {
                    over = true;
                    // A run that ended by itself (--count, --duration) with
                    // a failure stays on the screen until a key.
                    if (failures.empty())
                        break;
                    dirty = true;
                }
                now = Clock::now();
                for (const opm::UnitRecord& record : batch) {
                    gauges[index[record.port]].add(record, now);
                    if (record.status == opm::RecordStatus::failed)
                        failures.push_back(run.failureText(record));
                    dirty = true;
                }
                if (run.refused())
                    run.stop();
                // A trace cut short ends the view; the error is said below.
                if (opm::traceWriteError())
                    break;
            } else {
                timeout(100);
                const int key = getch();
                if (key != ERR && key != KEY_RESIZE)
                    break;
            }
            for (Gauge& gauge : gauges)
                gauge.expire(now);
            // Drawn at most 30 times a second, however fast the units are.
            if ((dirty && now - lastDrawn > std::chrono::milliseconds(33)) ||
                now - lastDrawn > std::chrono::milliseconds(250))
                draw(now);
        }
    }
    run.stop();
    for (const std::string& failure : failures)
        std::fprintf(stderr, "opm: %s\n", failure.c_str());
    if (run.refused())
        return kExitUsage;
    return failures.empty() ? 0 : kExitFailure;
}

#endif  // OPM_HAVE_CURSES

int runWatch(const WatchOptions& options)
{
    // Plan and hold time are parsed first, so a bad value is reported before a port is opened or
    // the screen is taken.
    const RunPlan plan = parsePlan(options.count, options.interval, options.duration, options.average);
    const double hold = parseSeconds(options.hold, "--hold");
    os::installStopHandler();
#ifdef OPM_HAVE_CURSES
    if (os::stdoutIsTerminal()) {
        const char* term = std::getenv("TERM");
        const char* trace = std::getenv("OPM_TRACE");
        // A trace on standard error would write over the screen.
        if (trace && std::string(trace) == "-")
            std::fprintf(stderr, "opm: watch: the trace goes to standard error: plain lines\n");
        else if (term && *term && std::string(term) != "dumb")
            return fullScreen(options, plan, hold);
        else
            std::fprintf(stderr, "opm: watch: no usable terminal (TERM is %s): plain lines\n",
                         term && *term ? "dumb" : "not set");
    }
#else
    (void)hold;
#endif
    return plainLines(options, plan);
}

}  // namespace

Command addWatch(CLI::App& app)
{
    auto options = std::make_shared<WatchOptions>();
    auto* watch = app.add_subcommand("watch", "A live view of one unit or several, for aligning a fibre");
    watch->add_option("PORT", options->ports,
                      "Serial ports (or rfc2217://HOST:PORT, socket://HOST:PORT), one unit each, or names of the "
                      "units file")
        ->required();
    watch->add_option("-i,--interval", options->interval, "Time from one reading to the next: 100ms, 1s, 0.5 (0: as fast as the units answer)")
        ->type_name("TIME")
        ->capture_default_str();
    watch->add_option("-a,--average", options->average, "Each reading shown is the mean of N, taken in mW")
        ->type_name("N")
        ->capture_default_str();
    watch->add_option("--hold", options->hold, "How long the peak hold keeps the highest reading (3s, 500ms)")
        ->type_name("TIME")
        ->capture_default_str();
    watch->add_option("-n,--count", options->count, "End after N readings per unit")->type_name("N");
    watch->add_option("-d,--duration", options->duration, "End after this long, such as 90s, 10m, 1h30m")
        ->type_name("TIME");
    watch->add_flag("--utc", options->utc, "Time stamps of plain lines in UTC");
    watch->add_option("--unit", options->unit, "Also the power in mW, uW (or \u00b5W) or W beside dBm")
        ->type_name("UNIT")
        ->check(CLI::IsMember({"dBm", "mW", "uW", "\u00b5W", "\u03bcW", "W"}));
    watch->add_option("--expect", options->expects,
                      "PORT=SERIAL: show PORT only while the unit on it has this serial number")
        ->type_name("PORT=SERIAL");
    watch->footer(
        "On a terminal, per unit: the present reading large; a bar from -70 to +10 dBm\n"
        "(-30 to +30 dB in relative mode) with the peak hold as |; minimum, maximum and\n"
        "mean since the start or the last reset; the peak hold, the highest reading of\n"
        "the last --hold seconds; readings per second (of the last two seconds: 0 while\n"
        "the unit gives none).\n"
        "Keys: q quit; r reset minimum, maximum, mean and peak; p let the peak hold go;\n"
        "up and down arrows scroll when not every unit fits.\n"
        "A unit that fails or goes away stays on the screen and is shown again when it\n"
        "comes back (its port is opened again once a second).\n"
        "Not on a terminal, or with TERM unset or dumb: one line per reading, as opm\n"
        "power prints them, and its summary per unit at the end.\n"
        "Exit codes: 0 done, 1 a unit failed, 2 bad command line.");
    return {watch, [options] { return runWatch(*options); }};
}

}  // namespace opm::cli
