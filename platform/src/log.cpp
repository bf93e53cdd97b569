// The platform log on a host: each line to standard error, in the device log's threadtime form,
// as one write so that lines of concurrent threads and processes do not interleave.
#include <android/log.h>

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// The minimum that applies when nothing else is configured; a device's platform also leaves
// debug and verbose lines out unless asked.
constexpr int kDefaultWriteMinimum = ANDROID_LOG_INFO;

// ANDROID_LOG_DEFAULT doubles as the answer for a letter that names no priority; the filter parser
// relies on it to drop such an entry.
int priorityOfLetter(char letter) {
    switch (letter) {
        case 'v': case 'V': return ANDROID_LOG_VERBOSE;
        case 'd': case 'D': return ANDROID_LOG_DEBUG;
        case 'i': case 'I': return ANDROID_LOG_INFO;
        case 'w': case 'W': return ANDROID_LOG_WARN;
        case 'e': case 'E': return ANDROID_LOG_ERROR;
        case 'f': case 'F': return ANDROID_LOG_FATAL;
        case 's': case 'S': return ANDROID_LOG_SILENT;
        default: return ANDROID_LOG_DEFAULT;
    }
}

// A number outside the known priorities prints as '?', so an odd caller still gets its line.
char letterOfPriority(int prio) {
    switch (prio) {
        case ANDROID_LOG_VERBOSE: return 'V';
        case ANDROID_LOG_DEBUG: return 'D';
        case ANDROID_LOG_INFO: return 'I';
        case ANDROID_LOG_WARN: return 'W';
        case ANDROID_LOG_ERROR: return 'E';
        case ANDROID_LOG_FATAL: return 'F';
        case ANDROID_LOG_SILENT: return 'S';
        default: return '?';
    }
}

// ANDROID_LOG_TAGS, read once: "tag:letter" entries separated by spaces; "*" is every tag.
// Malformed entries are ignored, as a filter that cannot be read must not stop a service.
struct Settings {
    // Kept in the order given, and lookup stops at the first match: with "net:D net:E" the tag net
    // gets D. For "*" the last entry wins instead.
    std::vector<std::pair<std::string, int>> tags;
    // ANDROID_LOG_DEFAULT here means that no "*" entry was read, which leaves the choice to each
    // caller's default.
    int all = ANDROID_LOG_DEFAULT;

    Settings() {
        const char* filter = std::getenv("ANDROID_LOG_TAGS");
        if (filter == nullptr) return;
        std::string_view rest(filter);
        while (!rest.empty()) {
            // Tabs and commas separate entries as well as spaces, and a run of them counts as one.
            size_t start = rest.find_first_not_of(" \t,");
            if (start == std::string_view::npos) break;
            rest.remove_prefix(start);
            size_t end = rest.find_first_of(" \t,");
            std::string_view entry = rest.substr(0, end);
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
            // The last colon splits the entry, so a tag may itself contain colons: "a:b:W" is tag
            // "a:b" at W. Exactly one character must follow it: "net:W" has its colon at 3 and
            // size 5, while "net:" and "net:Warn" are skipped.
            size_t colon = entry.rfind(':');
            if (colon == std::string_view::npos || colon + 2 != entry.size()) continue;
            int prio = priorityOfLetter(entry[colon + 1]);
            if (prio == ANDROID_LOG_DEFAULT) continue;
            std::string_view tag = entry.substr(0, colon);
            if (tag == "*") {
                all = prio;
            } else {
                tags.emplace_back(std::string(tag), prio);
            }
        }
    }
};

const Settings& settings() {
    static const Settings* loaded = new Settings();  // never destroyed: loggers run at exit too
    return *loaded;
}

std::atomic<int32_t>& globalMinimum() {
    // Starts from the "*" entry of the filter, which is therefore loaded on first use; a later set
    // replaces that value but leaves the per-tag entries alone.
    static std::atomic<int32_t> minimum{settings().all};
    return minimum;
}

// The most specific setting wins: an entry for the tag, then the process-wide minimum, then the
// caller's default. With "net:D *:E", net logs from D up and every other tag from E up.
int minimumFor(std::string_view tag, int defaultPrio) {
    for (const auto& [name, prio] : settings().tags) {
        if (name == tag) return prio;
    }
    int32_t global = globalMinimum().load(std::memory_order_relaxed);
    if (global != ANDROID_LOG_DEFAULT) return global;
    return defaultPrio;
}

bool loggable(int prio, std::string_view tag, int defaultPrio) {
    int minimum = minimumFor(tag, defaultPrio);
    // Silent is tested apart because it is the highest priority: by the comparison alone, a
    // message sent at ANDROID_LOG_SILENT would still pass.
    return minimum != ANDROID_LOG_SILENT && prio >= minimum;
}

// One write of the whole text: one header per line of the message.
int emit(int prio, const char* tag, const char* text) {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    struct tm local {};
    localtime_r(&now.tv_sec, &local);
    char header[160];
    const char* name = tag == nullptr ? "" : tag;
    // The tag is padded to 8 characters and cut at 64 bytes, which keeps a long tag from crowding
    // the header buffer.
    int headerLength = std::snprintf(
            header, sizeof(header), "%02d-%02d %02d:%02d:%02d.%03d %5d %5d %c %-8.64s: ",
            local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
            static_cast<int>(now.tv_usec / 1000), static_cast<int>(getpid()),
            static_cast<int>(syscall(SYS_gettid)), letterOfPriority(prio), name);
    if (headerLength < 0) return -EINVAL;
    // snprintf returns the length it wanted, not what it stored, so the view is capped at the 159
    // characters the buffer can hold before its terminator.
    std::string_view head(header, std::min(static_cast<size_t>(headerLength), sizeof(header) - 1));
    std::string out;
    std::string_view message(text == nullptr ? "" : text);
    // The body runs at least once, so an empty message still gives one header line. A final
    // newline adds no blank line: "a\nb\n" comes out as two lines.
    do {
        size_t newline = message.find('\n');
        out.append(head);
        out.append(message.substr(0, newline));
        out.push_back('\n');
        message.remove_prefix(newline == std::string_view::npos ? message.size() : newline + 1);
    } while (!message.empty());
    size_t written = 0;
    // A short write continues from where it stopped, and one interrupted by a signal is tried
    // again; any other error is returned as a negative errno, possibly after part of the text is
    // out.
    while (written < out.size()) {
        ssize_t n = ::write(STDERR_FILENO, out.data() + written, out.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        written += static_cast<size_t>(n);
    }
    return 1;
}

std::string format(const char* fmt, va_list ap) {
    if (fmt == nullptr) return {};
    char small[512];
    va_list copy;
    // vsnprintf uses up the list it is given, so the first pass works on a copy and leaves ap
    // intact for a second one.
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof(small), fmt, copy);
    va_end(copy);
    if (n < 0) return {};
    // n leaves out the terminator: 511 characters still fit the stack buffer, while 512 need the
    // second pass, into a string with one extra byte for the terminator that is then trimmed off.
    if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, static_cast<size_t>(n));
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), fmt, ap);
    text.resize(static_cast<size_t>(n));
    return text;
}

}  // namespace

extern "C" {

int __android_log_write(int prio, const char* tag, const char* text) {
    return __android_log_buf_write(LOG_ID_MAIN, prio, tag, text);
}

int __android_log_buf_write(int bufID, int prio, const char* tag, const char* text) {
    // The buffer id is only checked for range; lines for all buffers go to the same standard
    // error.
    if (bufID < LOG_ID_MIN || bufID >= LOG_ID_MAX) return -EINVAL;
    if (!loggable(prio, tag == nullptr ? "" : tag, kDefaultWriteMinimum)) return -EPERM;
    try {
        return emit(prio, tag, text);
    } catch (...) {
        return -ENOMEM;
    }
}

int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
    // Checked before formatting, so a filtered line costs no formatting work.
    if (!loggable(prio, tag == nullptr ? "" : tag, kDefaultWriteMinimum)) return -EPERM;
    try {
        std::string text = format(fmt, ap);
        return emit(prio, tag, text.c_str());
    } catch (...) {
        return -ENOMEM;
    }
}

int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int result = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return result;
}

// Does not consult the filter, so the reason is written even for a silenced tag, and then the
// process aborts.
void __android_log_assert(const char* cond, const char* tag, const char* fmt, ...) {
    std::string text;
    try {
        if (fmt != nullptr) {
            va_list ap;
            va_start(ap, fmt);
            text = format(fmt, ap);
            va_end(ap);
        } else {
            text = std::string("Assertion failed: ") + (cond == nullptr ? "" : cond);
        }
        emit(ANDROID_LOG_FATAL, tag, text.c_str());
    } catch (...) {
        emit(ANDROID_LOG_FATAL, tag, "Assertion failed");
    }
    std::abort();
}

int __android_log_is_loggable(int prio, const char* tag, int default_prio) {
    return loggable(prio, tag == nullptr ? "" : tag, default_prio) ? 1 : 0;
}

int __android_log_is_loggable_len(int prio, const char* tag, size_t len, int default_prio) {
    // The tag need not be terminated here: exactly len bytes are compared.
    std::string_view name = tag == nullptr ? std::string_view() : std::string_view(tag, len);
    return loggable(prio, name, default_prio) ? 1 : 0;
}

int32_t __android_log_set_minimum_priority(int32_t priority) {
    // Returns the previous minimum, so a caller can put it back. Setting ANDROID_LOG_DEFAULT hands
    // the choice back to each caller's default.
    return globalMinimum().exchange(priority, std::memory_order_relaxed);
}

int32_t __android_log_get_minimum_priority(void) {
    return globalMinimum().load(std::memory_order_relaxed);
}

}  // extern "C"
