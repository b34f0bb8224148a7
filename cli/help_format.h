// The help of opm and opm-sim within 80 columns: CLI11 sets a description
// beside its option as one line however long; this formatter breaks it at
// blanks, the lines after the first under its start, so that a terminal and
// the man pages made from the help show it whole.
#pragma once

#include <CLI/CLI.hpp>

#include <sstream>
#include <string>

namespace opm::cli {

class WrappingFormatter : public CLI::Formatter {
public:
    static constexpr std::size_t kWidth = 79;

    // `text` broken at blanks into lines of at most `width` characters
    // (a longer word stays whole); its own line ends are kept.
    static std::string wrapped(const std::string& text, std::size_t width)
    {
        std::string out, line, word;
        const auto flushWord = [&] {
            if (word.empty())
                return;
            if (!line.empty() && line.size() + 1 + word.size() > width) {
                out += line + "\n";
                line.clear();
            }
            line += (line.empty() ? "" : " ") + word;
            word.clear();
        };
        for (char c : text) {
            if (c == ' ') {
                flushWord();
            } else if (c == '\n') {
                flushWord();
                out += line + "\n";
                line.clear();
            } else {
                word += c;
            }
        }
        flushWord();
        return out + line;
    }

    std::string make_option_desc(const CLI::Option* option) const override
    {
        // Options of a group stand two columns further in.
        return wrapped(CLI::Formatter::make_option_desc(option), kWidth - get_column_width() - 2);
    }

    std::string make_description(const CLI::App* app) const override
    {
        return wrapped(CLI::Formatter::make_description(app), kWidth);
    }

    std::string make_subcommand(const CLI::App* sub) const override
    {
        std::stringstream out;
        CLI::detail::format_help(out, sub->get_display_name(true),
                                 wrapped(sub->get_description(), kWidth - get_column_width()), get_column_width());
        return out.str();
    }
};

}  // namespace opm::cli
