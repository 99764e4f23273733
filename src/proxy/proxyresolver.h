// The interfaces of ProxyResolver: for a URL, the proxies to try, best first. Plain objects
// without reference counts: whoever receives a pointer from createResolver or resolve owns
// it and deletes it. Texts are UTF-8. All operations run on the caller's thread.
#pragma once

#include <string>
#include <vector>

#include "proxy/exception.h"

namespace ProxyResolver {

// One proxy, split from its text "scheme://user:password@host:port/...".
class IProxy {
public:
    // The text exactly as it was given, credentials included.
    virtual const char * URI() const = 0;
    // Null when the text has no such part (never an empty string).
    virtual const char * scheme() const = 0;
    virtual const char * user() const = 0;
    virtual const char * password() const = 0;
    // Never null; empty for an empty text.
    virtual const char * host() const = 0;
    // 0 when the text names no port.
    virtual unsigned short port() const = 0;
    virtual ~IProxy() = default;
};

// The answer for one URL. No proxies means: connect directly.
class IResult {
public:
    virtual const char * URI() const = 0;
    virtual unsigned int proxyCount() const = 0;
    // `index` must be below proxyCount(); it is not checked.
    virtual const IProxy & proxy(unsigned int index) const = 0;
    virtual ~IResult() = default;
};

class IResolver {
public:
    virtual ~IResolver() = default;
    // Caller's thread; blocks while the system's configuration is read and, where it asks
    // for one, a PAC script is fetched and run. The caller owns and deletes the result.
    // Throws ProxyResolver::Exception for a URL that is not valid UTF-8 and
    // std::runtime_error when the proxy settings cannot be read at all.
    virtual IResult * resolve(const char * uri) = 0;
};

// Where the proxy texts come from: the system's configuration.
class IPlatformResolver {
public:
    // Appends the proxy texts for `uri`, best first; appends nothing for a direct connection.
    virtual void resolve(const char * uri, std::vector<std::string> & proxies) = 0;
    virtual ~IPlatformResolver() = default;
};

// A new resolver on the system's configuration; the caller owns it.
IResolver * createResolver();

}  // namespace ProxyResolver
