// Plain HTTP over TCP for the web view's tests: requests written byte for byte (any Host header,
// or none), and streams read a little at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>

namespace quenvar_web_test {

/** A connected TCP socket to 127.0.0.1:port, or -1; receiveBuffer > 0 shrinks its buffer. */
inline int connectLoopback(uint16_t port, int receiveBuffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receiveBuffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool sendText(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t sent = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

/** Reads what arrives until until() holds for what was read, the peer closes, or the wait
 * passes; returns everything read. */
template <typename Until>
std::string readUntil(int fd, Until until, std::chrono::milliseconds wait) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!until(text)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[16384];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

inline std::string headOf(const std::string& response) {
    std::string head = response.substr(0, response.find("\r\n\r\n"));
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return head;
}

inline bool isChunked(const std::string& response) {
    return headOf(response).find("\r\ntransfer-encoding: chunked") != std::string::npos;
}

/** Whether text holds a whole response, sized by Content-Length or in chunks. */
inline bool isComplete(const std::string& text) {
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    if (isChunked(text)) return text.size() >= 5 && text.compare(text.size() - 5, 5, "0\r\n\r\n") == 0;
    const std::string head = headOf(text);
    static constexpr char kField[] = "\r\ncontent-length:";
    const size_t field = head.find(kField);
    if (field == std::string::npos) return false;
    return text.size() - end - 4 >= std::stoul(head.substr(field + sizeof kField - 1));
}

/** One request on a connection of its own; the whole response (the server closes after it). */
inline std::string request(uint16_t port, const std::string& method, const std::string& path,
                           const std::string& host, const std::string& body = "") {
    const int fd = connectLoopback(port);
    if (fd < 0) return {};
    std::string text = method + " " + path + " HTTP/1.1\r\n";
    if (!host.empty()) text += "Host: " + host + "\r\n";
    if (!body.empty()) {
        text += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "Connection: close\r\n\r\n" + body;
    std::string response;
    if (sendText(fd, text)) {
        response = readUntil(fd, isComplete, std::chrono::milliseconds(5000));
    }
    ::close(fd);
    return response;
}

/** The status code of a response's first line, or 0. */
inline int statusOf(const std::string& response) {
    if (response.compare(0, 9, "HTTP/1.1 ") != 0 || response.size() < 12) return 0;
    return std::stoi(response.substr(9, 3));
}

inline std::string bodyOf(const std::string& response) {
    const size_t end = response.find("\r\n\r\n");
    if (end == std::string::npos) return {};
    if (!isChunked(response)) return response.substr(end + 4);
    std::string body;
    size_t at = end + 4;
    while (at < response.size()) {
        const size_t line = response.find("\r\n", at);
        if (line == std::string::npos) break;
        const size_t size = std::stoul(response.substr(at, line - at), nullptr, 16);
        if (size == 0 || line + 2 + size > response.size()) break;
        body += response.substr(line + 2, size);
        at = line + 2 + size + 2;
    }
    return body;
}

}  // namespace quenvar_web_test
