// --web-config FILE: TLS and basic authentication in the format of the
// Prometheus exporter toolkit, so that one file serves opm serve and the
// lab's other exporters alike:
//
//   tls_server_config:
//     cert_file: server.crt      # PEM; relative paths from the file's folder
//     key_file: server.key
//   basic_auth_users:
//     prometheus: $2y$10$...     # bcrypt, as htpasswd -nBC 10 makes it
//
// Only these keys are taken; any other (client certificates, cipher
// choices, HTTP/2) is refused by name rather than ignored.
#ifndef OPM_SERVE_WEBCONFIG_H
#define OPM_SERVE_WEBCONFIG_H

#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace opm::serve {

struct WebConfig {
    std::string certFile, keyFile;             // both, or neither (plain HTTP)
    std::map<std::string, std::string> users;  // name -> bcrypt hash; empty: no login
    bool tls() const { return !certFile.empty(); }
};

// Reads and checks the file; throws std::runtime_error whose text names
// the file and what was wrong in it.
WebConfig loadWebConfig(const std::string& path);

// Whether `hash` is a whole bcrypt hash, as htpasswd -B writes it: "$2b$"
// (or "$2y$", "$2a$"), a cost of two digits from 04 to 31, "$", and 53
// characters of bcrypt's base64 (the salt's 22, the hash's 31).
bool isBcryptHash(const std::string& hash);

// Basic authentication against the configured users. A check costs a
// bcrypt (tens of milliseconds, on purpose): a client's credentials that
// passed are remembered (a few, by their header), so a scrape every second
// costs it once. Thread-safe.
class BasicAuth {
public:
    explicit BasicAuth(std::map<std::string, std::string> users) : users_(std::move(users)) {}

    bool enabled() const { return !users_.empty(); }
    // Whether `authorization` (the field's value) passed before: answers at once.
    bool known(std::string_view authorization) const;
    // Whether it failed before: refused at once, without a bcrypt.
    bool knownBad(std::string_view authorization) const;
    // Checks it (the slow way, when not known) and remembers the outcome.
    bool check(std::string_view authorization);

private:
    static constexpr std::size_t kRemembered = 64;
    const std::map<std::string, std::string> users_;
    mutable std::mutex mutex_;
    std::set<std::string> passed_, failed_;
};

}  // namespace opm::serve

#endif
