// ProxyResolver::Proxy: one proxy text and its parts, split without validation. A copyable
// value owned by the Result that holds it; used on the thread that resolved.
#pragma once

#include <string>

#include "proxy/proxyresolver.h"

namespace ProxyResolver {

class Proxy : public IProxy {
public:
    Proxy() = default;
    Proxy(const Proxy & other) = default;
    Proxy & operator=(const Proxy & other) = default;
    ~Proxy() override = default;

    const char * URI() const override { return m_proxy.c_str(); }
    const char * scheme() const override { return orNull(m_scheme); }
    const char * user() const override { return orNull(m_user); }
    const char * password() const override { return orNull(m_password); }
    const char * host() const override { return m_host.c_str(); }
    unsigned short port() const override { return m_port; }

    // Keeps `proxy` and splits it as "scheme://user:password@host:port/rest". Nothing is
    // checked: an address in square brackets ends at its first ":", and a port that is
    // missing or not a number is 0.
    void set(const std::string & proxy);

private:
    static const char * orNull(const std::string & part) { return part.empty() ? nullptr : part.c_str(); }

    std::string m_proxy;
    std::string m_scheme;
    std::string m_user;
    std::string m_password;
    std::string m_host;
    unsigned short m_port = 0;
};

}  // namespace ProxyResolver
