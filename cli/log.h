// Where the rows of a run go: text or JSON lines on standard output, CSV to
// a file or to standard output. Every row is long-format, one per unit and
// reading: time, port, serial number, value, unit, status, message, kind.
#pragma once

#include "reading.h"

#include <cstdio>
#include <string>

namespace opm::cli {

// Writes `text` to `file` and flushes it, so that a crash loses at most the
// round being written; a failed write ends the command with `name` and the
// system's reason. A reader that closed its pipe ends the run quietly.
void writeOut(std::FILE* file, const std::string& text, const std::string& name);

// Standard output flushed and checked: "standard output: No space left on
// device" ends the command when it could not be written.
void checkStdout();

// A wire trace (--trace, OPM_TRACE) that could not be written ends the
// command: "--trace FILE: No space left on device", exit 1.
void checkTrace();

// Thrown when the reader of standard output went away: the run ends, exit 0.
struct ReaderGone {};

enum class Format { text, csv, json };

// The format of a file by the end of its name: ".json" JSON lines, ".csv"
// CSV; any other name (and standard output) takes `otherwise`.
Format formatOf(const std::string& path, Format otherwise);
// "text", "csv", "json" of --format; refuses (exit 2) anything else.
Format parseFormat(const std::string& text);

// How existing CSV files are treated.
enum class Existing { refuse, append, overwrite };

class RowLog {
public:
    // `path` "-" is standard output. Appending to a file whose last row was
    // cut off (a full disk) ends that row with a line end first, so the file
    // stays parseable.
    // `linear`: a column (a key) more, the power in that unit beside dBm.
    // A file this log created and wrote no row to is removed at the end,
    // so that the same command runs again.
    RowLog(Format format, const std::string& path, Existing existing, Linear linear = Linear::none);
    ~RowLog();
    RowLog(const RowLog&) = delete;
    RowLog& operator=(const RowLog&) = delete;

    // Rows of one batch (one tick), flushed together.
    void add(const std::string& time, const opm::UnitRecord& record);
    void endBatch();

    // Closes the file; a failure to close is a failed write.
    void close();

    // Closes the file and opens it again by its name, appending (a file
    // that logrotate moved away is written anew, with its header). Nothing
    // for standard output.
    void reopen();

    static const char* const kCsvHeader;
    // kCsvHeader, and with --unit its column: "value_mW".
    std::string csvHeader() const;
    // "value_mW", "value_uW", "value_W".
    static std::string linearColumn(Linear linear);

private:
    void open(Existing existing);
    void removeIfEmpty();

    Format format_;
    std::string path_;
    std::string name_;
    std::FILE* file_ = nullptr;
    bool owned_ = false;
    bool created_ = false;      // this log made the file
    long long rows_ = 0;        // rows written to it
    Linear linear_ = Linear::none;
    std::string pending_;
};

}  // namespace opm::cli
