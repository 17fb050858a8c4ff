// HttpsServer and ConnectProxy for test programs that run under pl-fixture-host: each fixture
// is a real one in the host, owned through a control connection of its own. A handler runs
// here, on a thread that answers the host's questions.
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "connect_proxy.hpp"
#include "fixture_wire.hpp"
#include "https_server.hpp"

namespace pl::test {
namespace {

using boost::asio::ip::tcp;
using nlohmann::json;

// Read on each Link construction; a missing or empty variable throws before any connection is
// tried.
std::string host_port() {
    const char* port = std::getenv(wire::kHostPortVariable);
    if (port == nullptr || *port == '\0') {
        throw std::runtime_error(std::string(wire::kHostPortVariable) +
                                 " is not set: run this test program under pl-fixture-host");
    }
    return port;
}

// One connection to the host; every call is one line out and one line back.
class Link {
public:
    // The stream connects in the initializer; a failed connect leaves it in a failed state, which
    // this check turns into an exception. The reply to hello is kept as greeting_.
    explicit Link(const json& hello) : stream_("127.0.0.1", host_port()) {
        if (!stream_) {
            throw std::runtime_error("cannot reach pl-fixture-host");
        }
        greeting_ = call(hello);
    }

    const json& greeting() const { return greeting_; }

    json call(const json& message) {
        // The lock keeps each line out paired with its line back when several threads share one
        // link.
        std::lock_guard lock(mutex_);
        stream_ << message.dump() << '\n' << std::flush;
        return read();
    }

    // Lines the host sends of its own accord (the handler's questions).
    json read() {
        std::string line;
        // End of stream yields a JSON null, which ends answer_questions' loop since null is not an
        // object.
        if (!std::getline(stream_, line)) {
            return nullptr;
        }
        json reply = json::parse(line);
        // Any object reply carrying an error key throws, greetings included.
        if (reply.is_object() && reply.contains("error")) {
            throw std::runtime_error("pl-fixture-host: " + reply["error"].get<std::string>());
        }
        return reply;
    }

    void write(const json& message) { stream_ << message.dump() << '\n' << std::flush; }

private:
    std::mutex mutex_;
    tcp::iostream stream_;
    json greeting_;
};

// A host that has gone already leaves nothing to close.
void close(Link& link) noexcept {
    // Swallows the failure of a host that is gone, since this runs from destructors.
    try {
        link.call({{"op", "close"}});
    } catch (const std::exception&) {
    }
}

std::uint16_t port_of(const Link& link) {
    // The port comes from the greeting, so no round trip is needed; at() throws when the host sent
    // none.
    return link.greeting().at("port").get<std::uint16_t>();
}

} // namespace

struct HttpsServer::Impl {
    Impl(const TlsFiles& files, std::uint16_t port)
        : control(json{{"kind", "https"},
                       {"cert", files.cert_file},
                       {"key", files.key_file},
                       {"port", port}}) {}

    ~Impl() {
        close(control); // the host has dropped the server and its handler with it
        // Joined after the close, which ends the handler link's stream, so read() yields null and
        // answer_questions returns.
        if (answering.joinable()) {
            answering.join();
        }
    }

    void attach_handler() {
        // A second link naming the server by the id from its greeting; the answering thread starts
        // only after the host confirms the attachment.
        handler_link.emplace(json{{"kind", "handler"}, {"id", control.greeting().at("id")}});
        if (!handler_link->greeting().at("attached").get<bool>()) {
            throw std::runtime_error("pl-fixture-host: the server took no handler");
        }
        answering = std::thread([this] { answer_questions(); });
    }

    void answer_questions() {
        // Each question gets exactly one line back, null when there is no handler or it declines,
        // so the host can fall through to its queue.
        for (json question = handler_link->read(); question.is_object();
             question = handler_link->read()) {
            Handler hook;
            {
                std::lock_guard lock(mutex);
                // Copied under the lock and called without it, so set_handler can run while a
                // handler answers.
                hook = handler;
            }
            std::optional<Answer> answer;
            if (hook) {
                answer = hook(wire::request_from(question.at("request")));
            }
            // write takes no lock; after attach_handler, only this thread uses handler_link.
            handler_link->write({{"answer", answer ? wire::to_json(*answer) : json(nullptr)}});
        }
    }

    Link control;
    std::mutex mutex;
    Handler handler;
    std::optional<Link> handler_link;
    std::thread answering;
};

HttpsServer::HttpsServer(const TlsFiles& files, std::uint16_t port)
    : impl_(std::make_unique<Impl>(files, port)) {}

HttpsServer::~HttpsServer() = default;

std::uint16_t HttpsServer::port() const {
    return port_of(impl_->control);
}

void HttpsServer::push(Answer answer) {
    impl_->control.call({{"op", "push"}, {"answer", wire::to_json(answer)}});
}

void HttpsServer::set_default_answer(Answer answer) {
    impl_->control.call({{"op", "default"}, {"answer", wire::to_json(answer)}});
}

void HttpsServer::set_handler(Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
    // The link is made for the first non-empty handler only; a later handler, or an empty one,
    // just changes what answer_questions copies, and questions then get null answers.
    if (impl_->handler && !impl_->handler_link) {
        impl_->attach_handler();
    }
}

std::vector<Request> HttpsServer::requests() const {
    std::vector<Request> requests;
    const json reply = impl_->control.call({{"op", "requests"}});
    for (const json& request : reply.at("requests")) {
        requests.push_back(wire::request_from(request));
    }
    return requests;
}

bool HttpsServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    // The host does the waiting; this call holds the control link's lock for up to timeout, so
    // other calls on this server wait behind it.
    json reply = impl_->control.call({{"op", "wait"}, {"count", count}, {"ms", timeout.count()}});
    return reply.at("ok").get<bool>();
}

int HttpsServer::tls_handshakes() const {
    // Each count is its own round trip, so two counts may describe different moments.
    return impl_->control.call({{"op", "counts"}}).at("handshakes").get<int>();
}

int HttpsServer::connections() const {
    return impl_->control.call({{"op", "counts"}}).at("connections").get<int>();
}

int HttpsServer::closed_by_peer() const {
    return impl_->control.call({{"op", "counts"}}).at("closed_by_peer").get<int>();
}

struct ConnectProxy::Impl {
    Impl() : control(json{{"kind", "proxy"}}) {}
    ~Impl() { close(control); }

    // Sends the op and converts the reply's list field.
    std::vector<std::string> list(const char* op) {
        return wire::list_from(control.call({{"op", op}}).at("list"));
    }

    Link control;
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {}

ConnectProxy::~ConnectProxy() = default;

std::uint16_t ConnectProxy::port() const {
    return port_of(impl_->control);
}

std::vector<std::string> ConnectProxy::connect_targets() const {
    return impl_->list("targets");
}

std::vector<std::string> ConnectProxy::raw_requests() const {
    return impl_->list("raw");
}

} // namespace pl::test
