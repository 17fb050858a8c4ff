#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pl::test {

// A plain-TCP HTTP proxy on 127.0.0.1 that only tunnels CONNECT requests, on its own thread
// from construction to destruction (on Windows, in pl-fixture-host like HttpsServer).
class ConnectProxy {
public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::uint16_t port() const;
    std::string url() const; // http://kLoopbackHost:PORT

    // The target ("host:port") of every CONNECT, in order.
    std::vector<std::string> connect_targets() const;
    // Every request head received, CONNECT or not, byte for byte.
    std::vector<std::string> raw_requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace pl::test
