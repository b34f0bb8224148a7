/*
 * Turns the records of units into rows of text, CSV or JSON and writes them to standard output or
 * to a file. A RowLog gathers rows in memory with add() and writes them with endBatch(), which
 * close() and reopen() call first. The destructor does not write waiting rows, so a batch must be
 * ended or the log closed before it goes away. Opening a file decides whether a header is due and
 * whether a cut-off last row needs its line end. Failed writes leave as exceptions: ReaderGone for
 * a closed pipe, ToolError for the rest.
 */
#include "log.h"

#include "os.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace opm::cli {

namespace {

// Keys in the order of the columns.
using json = nlohmann::ordered_json;

// Quotes a field only when it holds a comma, a quote or a line end, and doubles the quotes inside:
// a "b", c becomes "a ""b"", c".
std::string csvField(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// To the unit's own resolution, 0.01 dB.
[[noreturn]] void failedWrite(const std::string& name, int error)
{
    if (error == EPIPE)
        throw ReaderGone{};
    throw ToolError{kExitFailure, name + ": " + std::strerror(error)};
}

// The kind's word; null for none.
json kindOf(const opm::UnitRecord& record)
{
    // A record without a kind has an empty word, which becomes null rather than "".
    const char* word = opm::UnitSupervisor::kindWord(record.kind);
    return *word ? json(word) : json();
}

}  // namespace

// The kind of a failure is the last column, so that files written before it
// keep their columns' positions.
const char* const RowLog::kCsvHeader = "time,port,serial,value,unit,status,message,kind";


std::string RowLog::linearColumn(Linear linear) { return std::string("value_") + linearKey(linear); }

// Also what open() compares with the first line of an existing file, so a log with another power
// column is not appended to. With mW the end reads "message,value_mW,kind".
std::string RowLog::csvHeader() const
{
    if (linear_ == Linear::none)
        return kCsvHeader;
    // The power in watts goes before the kind, which stays last.
    const std::string header = kCsvHeader;
    const std::size_t kind = header.rfind(",kind");
    return header.substr(0, kind) + "," + linearColumn(linear_) + header.substr(kind);
}

Format formatOf(const std::string& path, Format otherwise)
{
    const auto endsWith = [&](const char* end) {
        const std::string tail = end;
        // The name must be longer than the ending: "LOG.CSV" is CSV, while a path of just ".csv"
        // takes `otherwise`.
        if (path.size() <= tail.size())
            return false;
        std::string last = path.substr(path.size() - tail.size());
        // The cast matters for UTF-8 names: std::tolower is undefined for a negative char.
        for (char& c : last)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return last == tail;
    };
    if (endsWith(".json"))
        return Format::json;
    if (endsWith(".csv"))
        return Format::csv;
    return otherwise;
}

Format parseFormat(const std::string& text)
{
    if (text == "text")
        return Format::text;
    if (text == "csv")
        return Format::csv;
    if (text == "json")
        return Format::json;
    throw ToolError{kExitUsage, "--format must be text, csv or json, not \"" + text + "\""};
}

void writeOut(std::FILE* file, const std::string& text, const std::string& name)
{
    // Cleared first, so that an error left by an earlier call is not reported as the reason; if
    // the failure sets none, EIO stands in.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fflush(file) != 0)
        failedWrite(name, errno ? errno : EIO);
}

void checkStdout()
{
    errno = 0;
    // ferror also catches an earlier write that failed, even when this flush has nothing left to
    // do.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        failedWrite("standard output", errno ? errno : EIO);
}

void checkTrace()
{
    if (const int error = opm::traceWriteError()) {
        // The name comes from the environment because main runs the program again with OPM_TRACE
        // set when --trace is given.
        const std::optional<std::string> trace = os::environmentVariable("OPM_TRACE");
        throw ToolError{kExitFailure, "--trace " + trace.value_or("") + ": " + std::strerror(error)};
    }
}

RowLog::RowLog(Format format, const std::string& path, Existing existing, Linear linear)
    : format_(format), path_(path), name_(path == "-" || path.empty() ? "standard output" : path), linear_(linear)
{
    if (path == "-" || path.empty()) {
        file_ = stdout;
        // The header waits with the rows and goes out with the first batch, or at close().
        // `owned_` stays false, so standard output is never closed here.
        if (format == Format::csv)
            pending_ = csvHeader() + "\n";
        return;
    }
    open(existing);
}

void RowLog::open(Existing existing)
{
    const std::string& path = path_;
    // Paths are UTF-8 (os::commandLine), on Windows too.
    const std::filesystem::path file = std::filesystem::u8path(path);
    // What is not a file (a pipe, a device) holds no earlier log and is
    // written as it is.
    std::error_code error;
    const bool isFile = !std::filesystem::exists(file, error) || std::filesystem::is_regular_file(file, error);
    bool header = format_ == Format::csv;
    bool cutOff = false;
    if (existing == Existing::append && isFile) {
        std::ifstream old(file, std::ios::binary);
        std::string first;
        // An empty file yields no line and so still gets its header. Only CSV has its first line
        // compared; text and JSON are appended to whatever is there.
        if (old && std::getline(old, first)) {
            // Written in text mode on Windows (or by a spreadsheet): CR LF.
            if (!first.empty() && first.back() == '\r')
                first.pop_back();
            if (format_ == Format::csv && first != csvHeader())
                throw ToolError{kExitFailure, path + ": holds other columns than this log (" + first +
                                                  "); choose another file"};
            header = false;
            // The last byte: a row without its line end was cut off.
            old.clear();
            // Looks at the last byte only: if it is not a line feed, the next row would run on in
            // the same line.
            old.seekg(-1, std::ios::end);
            char last = '\n';
            if (old.get(last))
                cutOff = last != '\n';
        }
    }
    // createNew: an existing file is never overwritten by accident, even
    // when it appears between a check and the open.
    const os::WriteMode mode = existing == Existing::append || !isFile ? os::WriteMode::append
                               : existing == Existing::overwrite       ? os::WriteMode::overwrite
                                                                       : os::WriteMode::createNew;
    // Must be asked before the open, which may create the file.
    const bool existed = std::filesystem::exists(file, error);
    os::OpenFailure failure;
    file_ = os::openForWriting(path, mode, failure);
    if (!file_) {
        if (failure.code == EEXIST)
            throw ToolError{kExitUsage, path + ": exists; --append adds to it, --force overwrites it"};
        throw ToolError{kExitFailure, path + ": " + failure.text};
    }
    owned_ = true;
    // An overwritten file counts as made by this log, since its old content is gone; a file that
    // was there and is appended to does not, so it is never removed.
    created_ = isFile && (!existed || existing == Existing::overwrite);
    if (cutOff)
        writeOut(file_, "\n", name_);
    if (header)
        writeOut(file_, csvHeader() + "\n", name_);
}

// Called once the file is closed. `rows_` counts over the whole run and is not reset by reopen(),
// so a new file that holds only its header stays if rows were added before.
void RowLog::removeIfEmpty()
{
    if (created_ && rows_ == 0) {
        std::error_code error;
        std::filesystem::remove(std::filesystem::u8path(path_), error);
    }
    created_ = false;
}

void RowLog::reopen()
{
    if (!owned_)
        return;
    // Waiting rows belong to the old file and are written before it is closed. The members are
    // reset before fclose, so that the destructor does not close the file a second time if that or
    // the new open throws.
    endBatch();
    std::FILE* file = file_;
    file_ = nullptr;
    owned_ = false;
    if (file && std::fclose(file) != 0)
        failedWrite(name_, errno);
    open(Existing::append);
}

RowLog::~RowLog()
{
    if (owned_ && file_) {
        std::fclose(file_);
        removeIfEmpty();
    }
}

void RowLog::add(const std::string& time, const opm::UnitRecord& record)
{
    const bool ok = record.status == opm::RecordStatus::ok;
    const std::string& serial = record.serial;
    // The power in watts beside dBm: a ratio (relative mode) has none.
    const bool linear = linear_ != Linear::none;
    // A failed reading or a ratio keeps the extra column but leaves it empty, or null in JSON, so
    // the columns stay aligned.
    const bool hasLinear = ok && linear && !record.relative;
    ++rows_;
    switch (format_) {
    case Format::text:
        pending_ += time + "  " + record.port + "  " + (serial.empty() ? "-" : serial) + "  " +
                    showReading(record, linear_) + "\n";
        break;
    case Format::csv:
        // A failed reading leaves value and unit empty between their commas, so that a failure
        // value never looks like a reading.
        pending_ += csvField(time) + "," + csvField(record.port) + "," + csvField(serial) + "," +
                    (ok ? fixed2(record.value) : "") + "," + (ok ? unitOf(record) : "") + "," +
                    statusWord(record.status) + "," + csvField(record.message) +
                    (linear ? "," + (hasLinear ? linearValue(record.value, linear_) : std::string()) : std::string()) +
                    "," + opm::UnitSupervisor::kindWord(record.kind) + "\n";
        break;
    case Format::json: {
        // The value is rounded to two decimals as in the CSV: -12.3456 gives -12.35. The linear
        // power is parsed back from the text linearValue makes, so it has the digits of the CSV
        // column.
        json row = {{"time", time},
                    {"port", record.port},
                    {"serial", serial},
                    {"value", ok ? json(std::round(record.value * 100) / 100) : json()},
                    {"unit", ok ? json(unitOf(record)) : json()},
                    {"status", statusWord(record.status)},
                    {"message", record.message.empty() ? json() : json(record.message)}};
        if (linear)
            row[linearColumn(linear_)] = hasLinear ? json(std::stod(linearValue(record.value, linear_))) : json();
        // Added after the optional power key, because ordered_json keeps the order of insertion
        // and the kind is to stay last.
        row["kind"] = kindOf(record);
        pending_ += row.dump() + "\n";
        break;
    }
    }
}

void RowLog::endBatch()
{
    if (pending_.empty())
        return;
    writeOut(file_, pending_, name_);
    pending_.clear();
}

// A second call does nothing, as `file_` is null by then. For standard output only the waiting
// rows are written.
void RowLog::close()
{
    endBatch();
    if (owned_ && file_) {
        std::FILE* file = file_;
        file_ = nullptr;
        const int closed = std::fclose(file);
        // Comes before the check, so that a file without rows is removed even when closing it
        // failed.
        removeIfEmpty();
        if (closed != 0)
            failedWrite(name_, errno);
    }
}

}  // namespace opm::cli
