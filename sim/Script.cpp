/*
 * Picks a reply for each received line from rules stored under a whole command text or just its
 * first word. respond counts the line, looks for a rule and then runs the chosen answer; one mutex
 * guards rules and counts, so they can be changed while lines come in.
 */
#include "sim/Script.h"

namespace opm::sim {

Answer::Answer(std::string text)
    : build_([text = std::move(text)](const std::string& line) { return Reply::standard(line, text); }) {}

Answer::Answer(const char* text) : Answer(std::string(text)) {}

Answer::Answer(Reply reply) : build_([reply = std::move(reply)](const std::string&) { return reply; }) {}

void Script::on(const std::string& key, Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_[key].regular = std::move(answer);
}

void Script::onNth(const std::string& key, int n, Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_[key].nth.insert_or_assign(n, std::move(answer));
}

void Script::onAny(Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    any_ = std::move(answer);
}

int Script::count(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counts_.find(key);
    return it == counts_.end() ? 0 : it->second;
}

void Script::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
    any_.reset();
    counts_.clear();
}

Reply Script::respond(const std::string& line) {
    const std::string whole = text(line);
    const std::string command = word(line);

    std::optional<Answer> chosen;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before the lookup, so the first occurrence is number 1 for onNth. "stlambda
        // 1310" also counts for "stlambda", while a bare "rdpwr" is its own word and counts once.
        ++counts_[whole];
        if (command != whole)
            ++counts_[command];

        // The first key with an answer for this occurrence wins.
        for (const std::string* key : {&whole, &command}) {
            auto rule = rules_.find(*key);
            if (rule == rules_.end())
                continue;
            auto nth = rule->second.nth.find(counts_[*key]);
            if (nth != rule->second.nth.end()) {
                chosen = nth->second;
                break;
            }
            if (rule->second.regular) {
                chosen = rule->second.regular;
                break;
            }
        }
        if (!chosen)
            chosen = any_;
    }
    // Outside the lock: an answer callable may well ask for counts.
    return chosen ? (*chosen)(line) : Reply::standard(line, "");
}

std::string Script::text(const std::string& line) {
    std::string::size_type end = line.size();
    // Removes one line end at most, with or without the CR.
    if (end > 0 && line[end - 1] == '\n')
        --end;
    if (end > 0 && line[end - 1] == '\r')
        --end;
    return line.substr(0, end);
}

std::string Script::word(const std::string& line) {
    std::string whole = text(line);
    // Without a blank, find returns npos and substr keeps the whole text.
    return whole.substr(0, whole.find(' '));
}

}  // namespace opm::sim
