// The scripted unit: a table from command lines to replies.
//
// Rules are keyed either by a whole command line without its CR LF
// ("stlambda 1550") or by a command word alone ("stlambda"). For a received
// line the unit looks for, in this order:
//   1. a rule for the whole line, then 2. a rule for its command word,
// and in that rule for an answer to this particular occurrence (onNth) before
// its regular answer (on). A line that no rule answers gets the onAny answer,
// or, when there is none, its echo followed by the prompt.
//
// Every received line is counted under its whole text and, when it has an
// argument, also under its command word; onNth counts under the rule's key.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "sim/Reply.h"

namespace opm::sim {

// Builds the reply to one received command line (given with its CR LF).
using Responder = std::function<Reply(const std::string& line)>;

// What a rule answers: an answer text (sent as echo + text + prompt, with the
// line as actually received), a fixed Reply, or any callable taking the line.
class Answer {
public:
    Answer(std::string text);
    Answer(const char* text);
    Answer(Reply reply);
    template <class F, class = std::enable_if_t<std::is_invocable_r_v<Reply, F&, const std::string&> &&
                                                !std::is_convertible_v<F, std::string>>>
    Answer(F build) : build_(std::move(build)) {}

    Reply operator()(const std::string& line) const { return build_(line); }

private:
    Responder build_;
};

class Script {
public:
    // The regular answer for `key` (a whole line or a command word).
    void on(const std::string& key, Answer answer);
    // The answer for the n-th (1-based) line counted under `key`; the other
    // occurrences keep the regular answer.
    void onNth(const std::string& key, int n, Answer answer);
    // The answer for lines that no rule answers.
    void onAny(Answer answer);

    // Lines received so far under `key` (a whole line or a command word).
    int count(const std::string& key) const;
    // Forgets all rules and counts.
    void clear();

    // Counts `line` and builds its reply. Safe to call from any thread; an
    // answer callable runs without the script's lock held.
    Reply respond(const std::string& line);
    Reply operator()(const std::string& line) { return respond(line); }

    // The line without its trailing CR LF.
    static std::string text(const std::string& line);
    // The command word: the text up to the first blank.
    static std::string word(const std::string& line);

private:
    struct Rule {
        std::optional<Answer> regular;
        std::map<int, Answer> nth;
    };

    mutable std::mutex mutex_;
    std::map<std::string, Rule> rules_;
    std::optional<Answer> any_;
    std::map<std::string, int> counts_;
};

}  // namespace opm::sim
