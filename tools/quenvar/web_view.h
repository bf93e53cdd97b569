// quenvar serve --web: one page that draws the simulated panel as it is now and the calls it
// answered, kept live with server-sent events, and the same as JSON for scripts.
//
//   GET /            the page (embedded: no file or other site is read)
//   GET /events      text/event-stream: "snapshot" (state and log) first, then "call" for every
//                    answered call and "state" after each batch of them
//   GET /state.json  {"state", "log" (newest first), "calls", "dropped", "viewers"}
//
// A view and nothing more: no request changes the panel, and every method but GET is refused.
// Requests must name this server in their Host header (a loopback name or address, or the bound
// address, with the port), so that a page elsewhere cannot reach it through a rebound name. Each
// event stream has a bounded queue; a viewer that lets it fill is dropped, and its connection
// ends once its socket has not taken a write for the write timeout.
#pragma once

#include "call_log.h"
#include "operation_catalogue.h"
#include "panel_service.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace quenvar::tool {

struct WebViewOptions {
    /** Where to listen: loopback unless the user names another address. */
    std::string address = "127.0.0.1";
    /** 0: a free port, which port() then gives. */
    uint16_t port = 0;
    /** Operations the relay answers as unknown, shown as such. */
    OperationSet disabled;
    /** Calls kept for the log and the JSON endpoint, the newest ones. */
    size_t logLimit = 200;
    /** Bytes of events one viewer may leave unread before it is dropped. */
    size_t viewerQueueBytes = 1 << 20;
    /** Event streams at once; each holds one of the server's threads while it lives. */
    size_t maxViewers = 8;
    /** How long a write to a viewer's socket may wait for room. */
    std::chrono::milliseconds writeTimeout{2000};
};

/** Parses "[ADDRESS:]PORT" (an IPv6 address in brackets) into options; false when malformed. */
bool parseWebAddress(const std::string& text, WebViewOptions* options);

class WebView {
public:
    /** Binds and starts serving; null, with *error set, when it cannot. panel and log must
     * outlive the view. */
    static std::unique_ptr<WebView> start(PanelService& panel, CallLog& log,
                                          WebViewOptions options, std::string* error);
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    uint16_t port() const;
    /** "http://ADDRESS:PORT/". */
    std::string url() const;
    /** Event streams attached now. */
    size_t viewers() const;

    struct Impl;

private:
    explicit WebView(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> mImpl;
};

}  // namespace quenvar::tool
