/*
 * Turns a CLI11 app into shell text that declares what can be completed: one string of subcommand
 * names and four associative arrays keyed by subcommand. completionTable makes one row for the app
 * and one per subcommand, collect sorts option spellings into the lists of a row, and the rows are
 * then printed once per array. Every list is a single string with blanks between its words, so the
 * shell can split it.
 */
#include "tool.h"

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace opm::cli {

namespace {

// The names of an option as typed: short ones first, as --help lists them.
std::string spellings(const CLI::Option& option)
{
    std::string names;
    for (const std::string& name : option.get_snames())
        names += (names.empty() ? "-" : " -") + name;
    for (const std::string& name : option.get_lnames())
        names += (names.empty() ? "--" : " --") + name;
    return names;
}

void append(std::string& list, const std::string& names)
{
    if (!names.empty())
        list += (list.empty() ? "" : " ") + names;
}

struct Lists {
    std::string options, valued, files, dirs;
};

// Adds to `lists` and never clears it, so a subcommand can take its own options first and the
// app's in a second call with `inherited` set.
void collect(Lists& lists, const CLI::App& app, bool inherited)
{
    for (const CLI::Option* option : app.get_options()) {
        if (!option->nonpositional())
            continue;
        // The parent's --help and --version are its own; the rest it lends.
        if (inherited && (option == app.get_help_ptr() || option == app.get_version_ptr()))
            continue;
        const std::string names = spellings(*option);
        append(lists.options, names);
        // A flag takes no value, so it stays in `options` alone. In contrast, --sys-root of
        // `info`, with type name DIR, lands in `options`, `valued` and `dirs`.
        if (option->get_items_expected_max() == 0)
            continue;
        append(lists.valued, names);
        const std::string type = option->get_type_name();
        if (type == "FILE")
            append(lists.files, names);
        else if (type == "DIR")
            append(lists.dirs, names);
    }
}

}  // namespace

std::string completionTable(const CLI::App& app)
{
    std::vector<std::pair<std::string, Lists>> rows;
    Lists top;
    collect(top, app, false);
    rows.emplace_back("", top);
    std::string subcommands;
    // The empty filter selects every subcommand defined; without an argument CLI11 would return
    // only those parsed from the command line.
    for (const CLI::App* sub : app.get_subcommands({})) {
        append(subcommands, sub->get_name());
        Lists lists;
        collect(lists, *sub, false);
        if (sub->get_fallthrough())
            collect(lists, app, true);
        rows.emplace_back(sub->get_name(), lists);
    }

    std::ostringstream out;
    out << "    local subcommands=\"" << subcommands << "\"\n";
    const std::pair<const char*, std::string Lists::*> tables[] = {
        {"options", &Lists::options}, {"valued", &Lists::valued}, {"files", &Lists::files}, {"dirs", &Lists::dirs}};
    for (const auto& [name, member] : tables) {
        out << "    local -A " << name << "=(";
        // Bash refuses an empty subscript in an associative array, so the app's own row is stored
        // under "-".
        for (const auto& [key, lists] : rows)
            out << " [" << (key.empty() ? "-" : key) << "]=\"" << lists.*member << '"';
        out << " )\n";
    }
    return out.str();
}

}  // namespace opm::cli
