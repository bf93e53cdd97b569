#include "web_view.h"

#include "panel_view.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quenvar::tool {

// The page, embedded at build time from web_page.html.
extern const char kWebPage[];

namespace {

// An idle stream gets a comment this often, so that a viewer that went away without a word is
// noticed by the failed write instead of holding its thread until the service stops.
constexpr auto kKeepAliveEvery = std::chrono::seconds(10);
// After a batch the pump lets calls gather for this long: a stream of calls then wakes it (and
// costs a binder thread a wake-up) at most this often, and a viewer still sees each within it.
constexpr auto kBatchPause = std::chrono::milliseconds(40);
// Threads of the server beyond the event streams, for the page and the JSON.
constexpr size_t kSpareThreads = 4;

// Texts in records come from peers and need not be UTF-8: they are shown with replacement
// characters rather than failing the serialisation.
std::string jsonText(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string eventText(const char* name, const std::string& data) {
    return std::string("event: ") + name + "\ndata: " + data + "\n\n";
}

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool isIpv6(const std::string& address) { return address.find(':') != std::string::npos; }

std::string hostForm(const std::string& address) {
    return isIpv6(address) ? "[" + address + "]" : address;
}

bool isWildcard(const std::string& address) { return address == "0.0.0.0" || address == "::"; }

// The addresses of this machine's interfaces, by which a wildcard-bound server is reached.
std::vector<std::string> interfaceAddresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return addresses;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = nullptr;
        if (entry->ifa_addr->sa_family == AF_INET) {
            raw = &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            raw = &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
        }
        if (raw != nullptr && inet_ntop(entry->ifa_addr->sa_family, raw, text, sizeof text)) {
            addresses.emplace_back(text);
        }
    }
    freeifaddrs(list);
    return addresses;
}

using Chunk = std::shared_ptr<const std::string>;

// One event stream: what the pump has offered and the stream's thread has not written yet.
struct Viewer {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Chunk> queue;
    size_t bytes = 0;
    bool dropped = false;
};

}  // namespace

bool parseWebAddress(const std::string& text, WebViewOptions* options) {
    std::string address = "127.0.0.1";
    std::string port = text;
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        address = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
            address = address.substr(1, address.size() - 2);
        } else if (isIpv6(address)) {
            return false;  // an IPv6 address needs its brackets before the port
        }
        if (address == "localhost") address = "127.0.0.1";
        in6_addr scratch;
        if (inet_pton(isIpv6(address) ? AF_INET6 : AF_INET, address.c_str(), &scratch) != 1) {
            return false;
        }
    }
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const unsigned long number = std::stoul(port);
    if (number > 65535) return false;
    options->address = address;
    options->port = static_cast<uint16_t>(number);
    return true;
}

struct WebView::Impl {
    Impl(PanelService& panel, CallLog& log, WebViewOptions options)
        : panel(panel), log(log), options(std::move(options)), identity(identityOf(panel)) {}

    PanelService& panel;
    CallLog& log;
    const WebViewOptions options;
    const PanelIdentity identity;
    httplib::Server server;
    uint16_t port = 0;
    std::set<std::string> hosts;
    std::thread listener;
    std::thread pump;
    std::atomic<bool> stopping{false};
    std::atomic<bool> listenerDone{false};

    // Guards the log's copy, the counts and the viewers; binder threads never take it.
    mutable std::mutex mutex;
    std::deque<std::string> history;  // as JSON, oldest first
    uint64_t calls = 0;
    uint64_t dropped = 0;
    std::vector<std::shared_ptr<Viewer>> viewers;

    nlohmann::json stateJson() const {
        return panelJson(panel.snapshot(), identity, options.disabled);
    }

    // The calls are kept as the JSON they went out as, and spliced in.
    std::string documentLocked() const {
        std::string text = "{\"state\":" + jsonText(stateJson()) + ",\"log\":[";
        for (auto call = history.rbegin(); call != history.rend(); ++call) {
            if (call != history.rbegin()) text += ',';
            text += *call;
        }
        text += "],\"calls\":" + std::to_string(calls) + ",\"dropped\":" + std::to_string(dropped) +
                ",\"viewers\":" + std::to_string(viewers.size()) +
                ",\"logLimit\":" + std::to_string(options.logLimit) + "}";
        return text;
    }

    // Queues chunk for viewer, or drops the viewer when it has left so much unread that this
    // would pass its bound. A viewer that has read everything always takes the next batch,
    // however large a burst of calls made it.
    void offer(Viewer& viewer, const Chunk& chunk) const {
        {
            std::lock_guard lock(viewer.mutex);
            if (viewer.dropped) return;
            if (viewer.bytes > 0 && viewer.bytes + chunk->size() > options.viewerQueueBytes) {
                viewer.dropped = true;
                viewer.queue.clear();
                viewer.bytes = 0;
            } else {
                viewer.queue.push_back(chunk);
                viewer.bytes += chunk->size();
            }
        }
        viewer.wake.notify_one();
    }

    void dropAll() {
        std::lock_guard lock(mutex);
        for (const auto& viewer : viewers) {
            {
                std::lock_guard viewerLock(viewer->mutex);
                viewer->dropped = true;
            }
            viewer->wake.notify_one();
        }
        viewers.clear();
    }

    void removeViewer(const std::shared_ptr<Viewer>& viewer) {
        std::lock_guard lock(mutex);
        std::erase(viewers, viewer);
    }

    void runPump() {
        std::vector<CallRecord> records;
        while (!stopping.load()) {
            uint64_t lost = 0;
            log.take(records, std::chrono::hours(1), &lost);
            if (stopping.load()) break;
            if (records.empty() && lost == 0) continue;
            const nlohmann::json state = stateJson();
            std::string events;
            {
                std::lock_guard lock(mutex);
                // Calls that would leave the log within this batch are counted, not shown.
                const size_t first =
                        records.size() > options.logLimit ? records.size() - options.logLimit : 0;
                calls += first;
                for (size_t i = first; i < records.size(); ++i) {
                    std::string call = callJson(records[i], ++calls);
                    events += eventText("call", call);
                    history.push_back(std::move(call));
                }
                while (history.size() > options.logLimit) history.pop_front();
                dropped += lost;
                events += eventText("state", jsonText({{"state", state}, {"calls", calls},
                                                       {"dropped", dropped}}));
                const Chunk chunk = std::make_shared<const std::string>(std::move(events));
                for (const auto& viewer : viewers) offer(*viewer, chunk);
                std::erase_if(viewers, [](const std::shared_ptr<Viewer>& viewer) {
                    std::lock_guard viewerLock(viewer->mutex);
                    return viewer->dropped;
                });
            }
            std::this_thread::sleep_for(kBatchPause);
        }
    }

    // The stream's thread: writes what was queued, a comment when idle, and ends once dropped.
    static bool stream(Viewer& viewer, httplib::DataSink& sink) {
        std::deque<Chunk> chunks;
        {
            std::unique_lock lock(viewer.mutex);
            viewer.wake.wait_for(lock, kKeepAliveEvery,
                                 [&] { return viewer.dropped || !viewer.queue.empty(); });
            if (viewer.dropped) return false;
            chunks.swap(viewer.queue);
            viewer.bytes = 0;
        }
        if (chunks.empty()) {
            static constexpr char kComment[] = ": keep-alive\n\n";
            return sink.write(kComment, sizeof kComment - 1);
        }
        for (const Chunk& chunk : chunks) {
            if (!sink.write(chunk->data(), chunk->size())) return false;
        }
        return true;
    }

    void routes() {
        server.set_pre_routing_handler([this](const httplib::Request& request,
                                              httplib::Response& response) {
            if (hosts.contains(lowered(request.get_header_value("Host")))) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            response.status = 403;
            response.set_content("this server answers only to its own address\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        });
        const auto refuse = [](const httplib::Request&, httplib::Response& response) {
            response.status = 405;
            response.set_header("Allow", "GET");
            response.set_content("a view: nothing here changes the panel\n", "text/plain");
        };
        server.Post(".*", refuse);
        server.Put(".*", refuse);
        server.Patch(".*", refuse);
        server.Delete(".*", refuse);
        server.Options(".*", refuse);

        server.Get("/", [](const httplib::Request&, httplib::Response& response) {
            response.set_header("Content-Security-Policy",
                                "default-src 'none'; script-src 'unsafe-inline'; style-src "
                                "'unsafe-inline'; connect-src 'self'; base-uri 'none'; "
                                "form-action 'none'; frame-ancestors 'none'");
            response.set_header("X-Content-Type-Options", "nosniff");
            response.set_header("Cache-Control", "no-store");
            response.set_content(kWebPage, "text/html; charset=utf-8");
        });
        server.Get("/state.json", [this](const httplib::Request&, httplib::Response& response) {
            std::string body;
            {
                std::lock_guard lock(mutex);
                body = documentLocked();
            }
            response.set_header("Cache-Control", "no-store");
            response.set_content(body + "\n", "application/json");
        });
        server.Get("/events", [this](const httplib::Request&, httplib::Response& response) {
            auto viewer = std::make_shared<Viewer>();
            {
                std::lock_guard lock(mutex);
                if (stopping.load() || viewers.size() >= options.maxViewers) {
                    response.status = 503;
                    response.set_content("too many viewers\n", "text/plain");
                    return;
                }
                // Taken under the lock the pump holds while it offers, so that the stream
                // neither misses nor repeats a call.
                auto snapshot = std::make_shared<const std::string>(
                        eventText("snapshot", documentLocked()));
                viewer->bytes = snapshot->size();
                viewer->queue.push_back(std::move(snapshot));
                viewers.push_back(viewer);
            }
            response.set_header("Cache-Control", "no-store");
            response.set_chunked_content_provider(
                    "text/event-stream",
                    [viewer](size_t, httplib::DataSink& sink) { return stream(*viewer, sink); },
                    [this, viewer](bool) { removeViewer(viewer); });
        });
    }

    void allowHosts() {
        std::vector<std::string> names = {"localhost", "127.0.0.1", "::1", options.address};
        if (isWildcard(options.address)) {
            for (std::string& address : interfaceAddresses()) names.push_back(std::move(address));
        }
        for (const std::string& name : names) {
            hosts.insert(lowered(hostForm(name)) + ":" + std::to_string(port));
        }
    }

    void stop() {
        stopping.store(true);
        log.close();
        if (pump.joinable()) pump.join();
        dropAll();
        server.stop();
        if (listener.joinable()) listener.join();
    }
};

std::unique_ptr<WebView> WebView::start(PanelService& panel, CallLog& log, WebViewOptions options,
                                        std::string* error) {
    auto impl = std::make_unique<Impl>(panel, log, std::move(options));
    httplib::Server& server = impl->server;
    const size_t threads = impl->options.maxViewers + kSpareThreads;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server.set_read_timeout(std::chrono::seconds(5));
    server.set_write_timeout(impl->options.writeTimeout);
    server.set_keep_alive_timeout(5);
    server.set_payload_max_length(4096);
    impl->routes();

    const std::string& address = impl->options.address;
    int port = impl->options.port;
    if (port == 0) {
        port = server.bind_to_any_port(address);
    } else if (!server.bind_to_port(address, port)) {
        port = -1;
    }
    if (port <= 0) {
        *error = "cannot listen at " + hostForm(address) + ":" + std::to_string(impl->options.port);
        return nullptr;
    }
    impl->port = static_cast<uint16_t>(port);
    impl->allowHosts();
    impl->listener = std::thread([raw = impl.get()] {
        raw->server.listen_after_bind();
        raw->listenerDone.store(true);
    });
    // Server::stop does nothing before the accept loop runs, so a view stopped at once would
    // leave the listener waiting for good.
    while (!server.is_running() && !impl->listenerDone.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    impl->pump = std::thread([raw = impl.get()] { raw->runPump(); });
    return std::unique_ptr<WebView>(new WebView(std::move(impl)));
}

WebView::WebView(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {}

WebView::~WebView() { mImpl->stop(); }

uint16_t WebView::port() const { return mImpl->port; }

std::string WebView::url() const {
    return "http://" + hostForm(mImpl->options.address) + ":" + std::to_string(mImpl->port) + "/";
}

size_t WebView::viewers() const {
    std::lock_guard lock(mImpl->mutex);
    return mImpl->viewers.size();
}

}  // namespace quenvar::tool

#if defined(__SANITIZE_THREAD__)
// Debian's cpp-httplib is not built for ThreadSanitizer: the checks it compiled inline (a
// function-local static's guard, for one) are invisible to the sanitizer, which then takes the
// copies and compares that the library's interceptors see from its worker threads for races.
// Our own code around it stays checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so\n";
}
#endif
