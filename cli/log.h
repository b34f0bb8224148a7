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

// Thrown when the reader of standard output went away: the run ends, exit 0.
struct ReaderGone {};

enum class Format { text, csv, json };

// How existing CSV files are treated.
enum class Existing { refuse, append, overwrite };

class RowLog {
public:
    // `path` "-" is standard output. Appending to a file whose last row was
    // cut off (a full disk) ends that row with a line end first, so the file
    // stays parseable.
    RowLog(Format format, const std::string& path, Existing existing);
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

private:
    void open(Existing existing);

    Format format_;
    std::string path_;
    std::string name_;
    std::FILE* file_ = nullptr;
    bool owned_ = false;
    std::string pending_;
};

}  // namespace opm::cli
