#include "monitor/StepKeeper.h"

#include "monitor/MonitorContext.h"

#include <algorithm>
#include <exception>
#include <string>

namespace opm {

namespace {

bool beginsWith(const std::string& reply, const std::string& line)
{
    return reply.size() >= line.size() && std::char_traits<char>::compare(reply.data(), line.data(), line.size()) == 0;
}

// Shorter than `line` and agreeing with it as far as it goes: a bare prompt
// or an echo cut short.
bool isCutEcho(const std::string& reply, const std::string& line)
{
    return reply.size() < line.size() && line.compare(0, reply.size(), reply) == 0;
}

}  // namespace

template <class Link>
bool BasicStepKeeper<Link>::isOwed(const std::string& line) const
{
    return std::find(owed_.begin(), owed_.end(), line) != owed_.end();
}

template <class Link>
std::string BasicStepKeeper<Link>::exchange(const std::string& line, asio_types::TimePoint deadline,
                                            StepObserver* observer)
{
    if (!ahead_.empty()) {
        std::string ahead = std::move(ahead_);
        ahead_.clear();
        if (ahead == line)
            return send(line, deadline, observer, true, true);
        // Its reply may come: in step no more.
        owed_.push_back(std::move(ahead));
    }
    if (owed_.empty())
        link_.discardInput();
    else if (isOwed(line)) {
        const char* const* probe = std::find_if(kProbes, kProbes + kProbeCount,
                                                [&](const char* query) { return !isOwed(query); });
        if (probe == kProbes + kProbeCount) {
            const std::size_t outstanding = owed_.size();
            owed_.clear();
            try {
                link_.close();
            } catch (...) {
                // Closed all the same.
            }
            throw out_of_step("unit out of step: " + std::to_string(outstanding) +
                              " replies outstanding; port closed");
        }
        send(*probe, deadline, observer, false);
    }
    return send(line, deadline, observer, true);
}

template <class Link>
bool BasicStepKeeper<Link>::sendAhead(const std::string& line, asio_types::TimePoint deadline) noexcept
{
    if (!owed_.empty() || !ahead_.empty())
        return false;
    try {
        ahead_.reserve(line.size());
        link_.discardInput();
        link_.write(line, deadline);
        ahead_ = line;
        return true;
    } catch (const timeout_exception&) {
        // Part of it may have gone out (the port is closed).
        try {
            owed_.push_back(line);
        } catch (...) {
        }
        return false;
    } catch (...) {
        // Refused: it never reached the unit. The exchange meets the same
        // failure and tells it.
        return false;
    }
}

template <class Link>
std::string BasicStepKeeper<Link>::send(const std::string& line, asio_types::TimePoint deadline,
                                        StepObserver* observer, bool own, bool written)
{
    if (observer)
        observer->sent(line);
    std::string received;
    // While the exchange runs, `owed_` holds the lines before this one; the
    // line joins them when it ends without its reply.
    bool sent = written;
    try {
        try {
            if (!written)
                link_.write(line, deadline);
        } catch (const timeout_exception&) {
            // Part of the line may have gone out; the port is closed, and
            // one opened anew starts in step.
            sent = true;
            throw;
        }
        // A line whose write the system refused never reached the unit.
        sent = true;
        std::string reply = replyTo(line, deadline, observer ? &received : nullptr, written);
        if (reply.size() < line.size()) {
            if (!own)
                // A probe without its whole echo proves nothing.
                throw timeout_exception("Timeout expired");
            owed_.push_back(line);
        } else {
            owed_.clear();
        }
        if (observer)
            observer->received(line, received, own, nullptr);
        return reply;
    } catch (const std::exception& failure) {
        if (sent)
            owed_.push_back(line);
        if (observer)
            observer->received(line, received, own, failure.what());
        throw;
    } catch (...) {
        if (sent)
            owed_.push_back(line);
        if (observer)
            observer->received(line, received, own, "unknown exception");
        throw;
    }
}

template <class Link>
std::string BasicStepKeeper<Link>::replyTo(const std::string& line, asio_types::TimePoint deadline,
                                           std::string* received, bool ahead)
{
    static const std::string prompt = kPrompt;
    // The last reply that ended inside the echo of the line, if any.
    bool cutShort = false;
    std::string cut;
    try {
        for (;;) {
            std::optional<std::string> in;
            if (ahead) {
                ahead = false;
                in = link_.readIfIn(prompt);
            }
            std::string reply = in ? std::move(*in) : link_.readUntil(prompt, deadline);
            if (received) {
                *received += reply;
                *received += prompt;
            }
            if (beginsWith(reply, line))
                return reply;
            // `owed_` holds the lines before `line`, all distinct and none
            // the same as `line`.
            const auto answered = std::find_if(owed_.begin(), owed_.end(),
                                               [&](const std::string& sent) { return beginsWith(reply, sent); });
            if (answered != owed_.end()) {
                const std::size_t skip = answered->size();
                owed_.erase(owed_.begin(), answered + 1);
                const std::size_t own = reply.find(line, skip);
                if (own != std::string::npos)
                    return reply.substr(own);
                continue;
            }
            // A bare prompt or an echo cut short is no line's reply: a whole
            // one may follow within the limit.
            if (isCutEcho(reply, line)) {
                cutShort = true;
                cut = std::move(reply);
                continue;
            }
            if (std::any_of(owed_.begin(), owed_.end(),
                            [&](const std::string& sent) { return isCutEcho(reply, sent); }))
                continue;
            throw std::runtime_error(kNoEchoText);
        }
    } catch (const timeout_exception&) {
        // No whole reply within the limit: the line's reply cut short goes
        // to the caller, which fails on it (a setting takes it as it is);
        // the line stays owed.
        if (cutShort)
            return cut;
        throw;
    }
}

template class BasicStepKeeper<ReplyLink>;
template class BasicStepKeeper<SerialLink>;

}  // namespace opm
