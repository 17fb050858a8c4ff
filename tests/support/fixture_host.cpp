// Runs one command with the test fixtures served to it:
//   pl-fixture-host -- COMMAND [ARGUMENTS...]
// Test programs of the Windows build run under Wine and have no OpenSSL; their HttpsServer and
// ConnectProxy (remote_fixtures.cpp) are real fixtures in this process, driven over a control
// port on 127.0.0.1 that the command finds in PL_FIXTURE_HOST. Each control connection owns
// one fixture for as long as it stays open. Ends with the command's status.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "connect_proxy.hpp"
#include "fixture_wire.hpp"
#include "https_server.hpp"

namespace pl::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;
using Stream = tcp::iostream;

json read_line(Stream& stream) {
    std::string line;
    if (!std::getline(stream, line)) {
        return nullptr;
    }
    return json::parse(line);
}

void write_line(Stream& stream, const json& message) {
    stream << message.dump() << '\n' << std::flush;
}

// Servers by id, so a handler connection can find the server it answers for.
class Registry {
public:
    int add(HttpsServer& server) {
        std::lock_guard lock(mutex_);
        servers_[++last_id_] = &server;
        return last_id_;
    }
    void remove(int id) {
        std::lock_guard lock(mutex_);
        servers_.erase(id);
    }
    // Under the lock, so a server being removed never gets a handler.
    bool set_handler(int id, Handler handler) {
        std::lock_guard lock(mutex_);
        auto it = servers_.find(id);
        if (it == servers_.end()) {
            return false;
        }
        it->second->set_handler(std::move(handler));
        return true;
    }

private:
    std::mutex mutex_;
    std::map<int, HttpsServer*> servers_;
    int last_id_ = 0;
};

Registry registry;

// The server asks the test program for each answer over a connection of its own, which lives
// as long as the server keeps the handler.
struct HandlerLink {
    std::mutex mutex;
    std::unique_ptr<Stream> stream;
};

Handler remote_handler(std::shared_ptr<HandlerLink> link) {
    return [link](const Request& request) -> std::optional<Answer> {
        std::lock_guard lock(link->mutex);
        write_line(*link->stream, {{"request", wire::to_json(request)}});
        json reply = read_line(*link->stream);
        if (!reply.is_object() || reply.at("answer").is_null()) {
            return std::nullopt;
        }
        return wire::answer_from(reply.at("answer"));
    };
}

json serve_server_op(HttpsServer& server, const json& op) {
    const std::string name = op.at("op").get<std::string>();
    if (name == "push") {
        server.push(wire::answer_from(op.at("answer")));
    } else if (name == "default") {
        server.set_default_answer(wire::answer_from(op.at("answer")));
    } else if (name == "requests") {
        json list = json::array();
        for (const Request& request : server.requests()) {
            list.push_back(wire::to_json(request));
        }
        return {{"requests", list}};
    } else if (name == "wait") {
        return {{"ok", server.wait_for_requests(op.at("count").get<std::size_t>(),
                                                std::chrono::milliseconds(op.at("ms")))}};
    } else if (name == "counts") {
        return {{"handshakes", server.tls_handshakes()},
                {"connections", server.connections()},
                {"closed_by_peer", server.closed_by_peer()}};
    } else {
        return {{"error", "unknown operation " + name}};
    }
    return json::object();
}

json serve_proxy_op(ConnectProxy& proxy, const json& op) {
    const std::string name = op.at("op").get<std::string>();
    if (name == "targets") {
        return {{"list", wire::to_json(proxy.connect_targets())}};
    }
    if (name == "raw") {
        return {{"list", wire::to_json(proxy.raw_requests())}};
    }
    return {{"error", "unknown operation " + name}};
}

// Answers operations until the program says close or goes away.
template <typename Serve>
void serve_ops(Stream& stream, Serve serve) {
    for (json op = read_line(stream); op.is_object(); op = read_line(stream)) {
        if (op.at("op") == "close") {
            return;
        }
        write_line(stream, serve(op));
    }
}

void serve_https(Stream& stream, const json& hello) {
    auto server = std::make_unique<HttpsServer>(
        TlsFiles{hello.at("cert").get<std::string>(), hello.at("key").get<std::string>()},
        hello.at("port").get<std::uint16_t>());
    const int id = registry.add(*server);
    write_line(stream, {{"id", id}, {"port", server->port()}});
    serve_ops(stream, [&](const json& op) { return serve_server_op(*server, op); });
    registry.remove(id);
    server.reset(); // closes the handler connection with it
    write_line(stream, json::object());
}

void serve_proxy(Stream& stream) {
    auto proxy = std::make_unique<ConnectProxy>();
    write_line(stream, {{"port", proxy->port()}});
    serve_ops(stream, [&](const json& op) { return serve_proxy_op(*proxy, op); });
    proxy.reset();
    write_line(stream, json::object());
}

void serve_handler(std::unique_ptr<Stream> stream, int server_id) {
    auto link = std::make_shared<HandlerLink>();
    link->stream = std::move(stream);
    std::lock_guard lock(link->mutex);
    bool attached = registry.set_handler(server_id, remote_handler(link));
    write_line(*link->stream, {{"attached", attached}});
}

void serve_connection(tcp::socket socket) {
    auto stream = std::make_unique<Stream>(std::move(socket));
    try {
        json hello = read_line(*stream);
        if (!hello.is_object()) {
            return;
        }
        const std::string kind = hello.at("kind").get<std::string>();
        if (kind == "https") {
            serve_https(*stream, hello);
        } else if (kind == "proxy") {
            serve_proxy(*stream);
        } else if (kind == "handler") {
            const int server_id = hello.at("id").get<int>();
            serve_handler(std::move(stream), server_id);
            return;
        } else {
            write_line(*stream, {{"error", "unknown fixture " + kind}});
        }
    } catch (const std::exception& error) {
        // Tells the program why its fixture failed, which then fails its test.
        write_line(*stream, {{"error", error.what()}});
    }
}

void accept_forever(tcp::acceptor& acceptor) {
    for (;;) {
        tcp::socket socket(acceptor.get_executor());
        boost::system::error_code ec;
        acceptor.accept(socket, ec);
        if (ec) {
            return;
        }
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        std::thread(serve_connection, std::move(socket)).detach();
    }
}

int run_command(char** command) {
    const pid_t parent = ::getpid();
    pid_t child = ::fork();
    if (child == 0) {
        // The command does not outlive us when a test run is cut short.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        ::execvp(command[0], command);
        std::perror(command[0]);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace
} // namespace pl::test

int main(int argc, char** argv) {
    using namespace pl::test;
    if (argc < 3 || std::string(argv[1]) != "--") {
        std::fprintf(stderr, "usage: pl-fixture-host -- COMMAND [ARGUMENTS...]\n");
        return 2;
    }
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    ::setenv(wire::kHostPortVariable, std::to_string(acceptor.local_endpoint().port()).c_str(), 1);
    std::thread(accept_forever, std::ref(acceptor)).detach();
    // Fixtures still open when the command ends are not worth tearing down.
    std::_Exit(run_command(argv + 2));
}
