/*
 * Turns a YAML web configuration into a checked WebConfig and tests HTTP Basic credentials against
 * bcrypt hashes. loadWebConfig() either returns a complete configuration or throws through
 * refuse(), and it takes a hash only once isBcryptHash() has accepted it. BasicAuth::check()
 * decodes the header, runs bcrypt outside the lock and files the whole header under passed_ or
 * failed_. known() and knownBad() look in those two sets under the same mutex.
 */
#include "serve/WebConfig.h"

#include <crypt.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace opm::serve {

namespace {

// The noreturn mark lets callers use this as the end of a branch: after it, the checks below may
// assume that what they tested holds.
[[noreturn]] void refuse(const std::string& path, const std::string& what)
{
    throw std::runtime_error(path + ": " + what);
}

// Keeps the trailing slash, so that a file name can be appended as it is: "/etc/opm/web.yml" gives
// "/etc/opm/", while a bare "web.yml" gives an empty string and leaves names relative to the
// working directory.
std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Gathers six bits per character and emits a byte whenever eight are there. For "YTpi", 'Y' is 24
// and 'T' is 19, so 12 bits wait; the upper eight are 97, an 'a', and the whole gives "a:b". The
// first '=' ends the text and leftover bits are dropped; a foreign character makes the whole
// result empty, which check() refuses for want of a colon.
std::string base64Decoded(std::string_view text)
{
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (const char c : text) {
        int digit;
        if (c >= 'A' && c <= 'Z')
            digit = c - 'A';
        else if (c >= 'a' && c <= 'z')
            digit = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            digit = c - '0' + 52;
        else if (c == '+')
            digit = 62;
        else if (c == '/')
            digit = 63;
        else if (c == '=')
            break;
        else
            return std::string();
        // Bits already emitted are never cleared; they shift out at the top, which is well defined
        // for an unsigned value, and the mask below hides them.
        value = (value << 6) | static_cast<unsigned>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xff);
        }
    }
    return out;
}

// The same length and bytes, in a time that does not depend on where they
// first differ.
bool sameText(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

}  // namespace

WebConfig loadWebConfig(const std::string& path)
{
    YAML::Node root;
    try {
        root = YAML::LoadFile(path);
    } catch (const YAML::BadFile&) {
        refuse(path, "cannot be read");
    } catch (const YAML::Exception& e) {
        refuse(path, std::string("not YAML: ") + e.what());
    }
    WebConfig config;
    // An empty file is a valid configuration: no TLS and no login.
    if (root.IsNull())
        return config;
    if (!root.IsMap())
        refuse(path, "expected tls_server_config and basic_auth_users at the top");
    const std::string folder = folderOf(path);
    for (const auto& entry : root) {
        const std::string key = entry.first.as<std::string>();
        const YAML::Node& value = entry.second;
        if (key == "tls_server_config") {
            if (value.IsNull())
                continue;
            if (!value.IsMap())
                refuse(path, "tls_server_config: expected cert_file and key_file");
            for (const auto& tls : value) {
                const std::string name = tls.first.as<std::string>();
                if (name != "cert_file" && name != "key_file")
                    refuse(path, "tls_server_config: " + name + " is not supported (only cert_file and key_file)");
                if (!tls.second.IsScalar() || tls.second.as<std::string>().empty())
                    refuse(path, "tls_server_config: " + name + ": expected a file name");
                std::string file = tls.second.as<std::string>();
                // front() needs a non-empty string, which the check above guarantees.
                if (file.front() != '/')
                    file = folder + file;
                (name == "cert_file" ? config.certFile : config.keyFile) = file;
            }
            // Tested only after the loop, because the two keys may come in either order.
            // WebConfig::tls() looks at certFile alone and relies on this pairing.
            if (config.certFile.empty() != config.keyFile.empty())
                refuse(path, "tls_server_config: cert_file and key_file go together");
        } else if (key == "basic_auth_users") {
            if (value.IsNull())
                continue;
            if (!value.IsMap())
                refuse(path, "basic_auth_users: expected user: bcrypt-hash lines");
            for (const auto& user : value) {
                const std::string name = user.first.as<std::string>();
                // check() splits the credentials at the first ':', so a name that holds one could
                // never match.
                if (name.empty() || name.find(':') != std::string::npos)
                    refuse(path, "basic_auth_users: a user name is empty or holds ':'");
                // A list or map in place of the hash becomes an empty string, which isBcryptHash()
                // refuses like any other bad hash.
                const std::string hash = user.second.IsScalar() ? user.second.as<std::string>() : std::string();
                if (!isBcryptHash(hash))
                    refuse(path, "basic_auth_users: " + name +
                                     ": expected a whole bcrypt hash ($2b$ or $2y$, 60 characters, as htpasswd -B "
                                     "writes it)");
                config.users[name] = hash;
            }
        } else {
            refuse(path, key + " is not supported (only tls_server_config and basic_auth_users)");
        }
    }
    return config;
}

bool isBcryptHash(const std::string& hash)
{
    const bool named = hash.rfind("$2b$", 0) == 0 || hash.rfind("$2y$", 0) == 0 || hash.rfind("$2a$", 0) == 0;
    // The length is tested before hash[6] is read, and the fixed positions below rely on it too: 7
    // characters of prefix and cost plus 53 make 60.
    if (!named || hash.size() != 60 || hash[6] != '$')
        return false;
    // from 4, 2 characters: the cost
    if (!std::isdigit(static_cast<unsigned char>(hash[4])) || !std::isdigit(static_cast<unsigned char>(hash[5])))
        return false;
    const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
    if (cost < 4 || cost > 31)
        return false;
    // from 7, 53 characters: the salt and the hash, in bcrypt's base64
    for (std::size_t i = 7; i < hash.size(); ++i) {
        const char c = hash[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '/'))
            return false;
    }
    // And one that this system's crypt library computes.
    return crypt_checksalt(hash.c_str()) == CRYPT_SALT_OK;
}

bool BasicAuth::knownBad(std::string_view authorization) const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return failed_.count(std::string(authorization)) != 0;
}

bool BasicAuth::known(std::string_view authorization) const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return passed_.count(std::string(authorization)) != 0;
}

// Only passed_ is consulted here. A header that failed before costs another bcrypt unless the
// caller asks knownBad() first. Call this only when enabled() is true, since an unknown name
// borrows the first user's hash and an empty map has none.
bool BasicAuth::check(std::string_view authorization)
{
    if (known(authorization))
        return true;
    constexpr std::string_view scheme = "Basic ";
    // The upper limit also bounds the size of a header that can be remembered. Refusals up to the
    // colon test leave no entry in failed_.
    if (authorization.size() <= scheme.size() || authorization.size() > 1024)
        return false;
    std::string lead(authorization.substr(0, scheme.size()));
    for (char& c : lead)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lead != "basic ")
        return false;
    const std::string pair = base64Decoded(authorization.substr(scheme.size()));
    const std::size_t colon = pair.find(':');
    if (colon == std::string::npos)
        return false;
    // Only the first colon separates, so "a:b:c" is user "a" with password "b:c".
    const std::string name = pair.substr(0, colon), password = pair.substr(colon + 1);
    const auto user = users_.find(name);
    // An unknown user costs a bcrypt too, so that the time of a refusal
    // does not tell which names exist.
    const std::string& hash = user != users_.end() ? user->second : users_.begin()->second;
    // crypt_data is too large to put on a thread's stack lightly, and one of its own per call lets
    // several checks run at the same time.
    auto data = std::make_unique<crypt_data>();
    const char* computed = crypt_r(password.c_str(), hash.c_str(), data.get());
    // The test for a known user must stay: without it, any unknown name would pass with the first
    // user's password.
    const bool ok = user != users_.end() && computed && sameText(computed, hash);
    std::lock_guard<std::mutex> hold(mutex_);
    std::set<std::string>& outcome = ok ? passed_ : failed_;
    // A full set is emptied rather than trimmed, so neither grows beyond kRemembered. Forgotten
    // clients pay for one more bcrypt each.
    if (outcome.size() >= kRemembered)
        outcome.clear();
    outcome.insert(std::string(authorization));
    return ok;
}

}  // namespace opm::serve
