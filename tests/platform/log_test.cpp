// The platform log: the line form on standard error, minimum levels, and the platform's own
// rate-limited lines.
#include <android/log.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform_log.h"

namespace {

// Standard error into a temporary file for the life of the object.
class CapturedStderr {
public:
    // The stream owns the file, and mFile only borrows its descriptor number, so the destructor
    // closes mStream and leaves mFile alone.
    CapturedStderr() {
        mStream = std::tmpfile();
        mFile = fileno(mStream);
        // Text still buffered for the old standard error goes out before the switch; otherwise it
        // would land in the temporary file and be read back as log output.
        fflush(stderr);
        // dup2 below closes what STDERR_FILENO referred to, so this duplicate is what keeps the
        // original target open for restore().
        mSaved = dup(STDERR_FILENO);
        dup2(mFile, STDERR_FILENO);
    }
    // A test that leaves early through an ASSERT gets its standard error back here. After text()
    // the restore() call does nothing, as mSaved is then -1.
    ~CapturedStderr() {
        restore();
        std::fclose(mStream);
    }
    // Ends the capture: standard error is put back before the reading, so whatever is logged after
    // this call is not in the result.
    std::string text() {
        restore();
        std::string all;
        char buffer[4096];
        // The duplicated descriptors share one file offset, which the log writes left at the end.
        // Without the seek the first read would return 0 and the text would be empty.
        lseek(mFile, 0, SEEK_SET);
        for (ssize_t n; (n = read(mFile, buffer, sizeof(buffer))) > 0;) all.append(buffer, n);
        return all;
    }

private:
    void restore() {
        if (mSaved < 0) return;
        dup2(mSaved, STDERR_FILENO);
        close(mSaved);
        mSaved = -1;
    }
    std::FILE* mStream = nullptr;
    int mFile = -1;
    int mSaved = -1;
};

// The previous minimum comes back after each test.
class LogTest : public ::testing::Test {
protected:
    ~LogTest() override { __android_log_set_minimum_priority(mPrevious); }
    // Read by its initialiser while the fixture is built, so before the test body can change the
    // minimum.
    int32_t mPrevious = __android_log_get_minimum_priority();
};

// One line of the threadtime form, taken apart: "MM-DD HH:MM:SS.mmm PID TID L TAG: message",
// the tag padded to at least 8 characters.
struct Line {
    int pid = 0;
    char level = 0;
    std::string tag;
    std::string message;
};

// sscanf takes the numbers and the level; tag and message are cut out by position, since %s would
// skip the spaces of a padded or blank tag. On false, line may be partly filled.
bool parseLine(const std::string& text, Line* line) {
    int month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0, tid = 0, consumed = 0;
    // %n stores how many characters were consumed but does not count as a conversion, so success
    // is 9 and not 10. consumed is then the index just past the level letter.
    if (std::sscanf(text.c_str(), "%2d-%2d %2d:%2d:%2d.%3d %d %d %c%n", &month, &day, &hour,
                    &minute, &second, &millis, &line->pid, &tid, &line->level, &consumed) != 9) {
        return false;
    }
    // A space in a sscanf format also matches none or several. The date fills indexes 0 to 4 and
    // the time 6 to 17, so exactly 5 and 18 must be spaces.
    if (text.compare(5, 1, " ") != 0 || text.compare(18, 1, " ") != 0) return false;
    std::string rest = text.substr(static_cast<size_t>(consumed));
    if (rest.empty() || rest[0] != ' ') return false;
    // rest starts with one space and a tag of at least 8 characters, so the colon cannot come
    // before index 9. In " disp    : first" it is found at 9, and the tag is the 8 characters from
    // index 1.
    size_t colon = rest.find(": ", 9);
    if (colon == std::string::npos) return false;
    line->tag = rest.substr(1, colon - 1);
    line->message = rest.substr(colon + 2);
    return true;
}

TEST_F(LogTest, LinesHaveTheDeviceLogForm) {
    CapturedStderr captured;
    EXPECT_EQ(__android_log_write(ANDROID_LOG_WARN, "disp", "first\nsecond"), 1);
    EXPECT_EQ(__android_log_print(ANDROID_LOG_ERROR, "display-service", "n=%d %s", 7, "x"), 1);
    EXPECT_EQ(__android_log_buf_write(LOG_ID_SYSTEM, ANDROID_LOG_INFO, nullptr, "no tag"), 1);
    std::string text = captured.text();

    // Tags are compared with their padding: "disp" and the null tag are filled to 8 characters,
    // while "display-service" keeps its 15. The newline in the first message makes two lines, both
    // with the full prefix.
    const char* expected[][3] = {{"W", "disp    ", "first"},
                                 {"W", "disp    ", "second"},
                                 {"E", "display-service", "n=7 x"},
                                 {"I", "        ", "no tag"}};
    size_t start = 0;
    for (const auto& [level, tag, message] : expected) {
        size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos) << text;
        std::string raw = text.substr(start, end - start);
        Line line;
        ASSERT_TRUE(parseLine(raw, &line)) << raw;
        EXPECT_EQ(std::string(1, line.level), level) << raw;
        EXPECT_EQ(line.tag, tag) << raw;
        EXPECT_EQ(line.message, message) << raw;
        EXPECT_EQ(line.pid, getpid()) << raw;
        start = end + 1;
    }
    // start is now just past the fourth newline, so this shows that nothing follows the expected
    // lines.
    EXPECT_EQ(start, text.size());
}

TEST_F(LogTest, MinimumPriorityDecides) {
    CapturedStderr captured;
    // Nothing configured: info and above.
    __android_log_set_minimum_priority(ANDROID_LOG_DEFAULT);
    EXPECT_EQ(__android_log_write(ANDROID_LOG_DEBUG, "t", "hidden"), -EPERM);
    // With no minimum set, the caller's own default in the last argument decides: debug passes a
    // default of debug but not one of info.
    EXPECT_EQ(__android_log_is_loggable(ANDROID_LOG_DEBUG, "t", ANDROID_LOG_DEBUG), 1);
    EXPECT_EQ(__android_log_is_loggable(ANDROID_LOG_DEBUG, "t", ANDROID_LOG_INFO), 0);

    EXPECT_EQ(__android_log_set_minimum_priority(ANDROID_LOG_VERBOSE), ANDROID_LOG_DEFAULT);
    EXPECT_EQ(__android_log_get_minimum_priority(), ANDROID_LOG_VERBOSE);
    EXPECT_EQ(__android_log_write(ANDROID_LOG_VERBOSE, "t", "shown"), 1);
    // A minimum that was set outranks the caller's default, so verbose passes although the default
    // is error. The length 1 makes the tag just "t".
    EXPECT_EQ(__android_log_is_loggable_len(ANDROID_LOG_VERBOSE, "tag", 1, ANDROID_LOG_ERROR), 1);

    __android_log_set_minimum_priority(ANDROID_LOG_SILENT);
    EXPECT_EQ(__android_log_write(ANDROID_LOG_FATAL, "t", "silenced"), -EPERM);
    // The buffer id is judged before the priority: fatal is silenced here too, yet the answer is
    // -EINVAL and not -EPERM.
    EXPECT_EQ(__android_log_buf_write(LOG_ID_MAX, ANDROID_LOG_FATAL, "t", "x"), -EINVAL);
    std::string text = captured.text();
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_NE(text.find("shown"), std::string::npos);
    EXPECT_EQ(text.find("silenced"), std::string::npos);
}

// The environment is read once, so each case runs in a fresh process.
TEST(LogDeathTest, EnvironmentSetsDefaultAndPerTagMinimums) {
    // The fast style would fork this process, whose log may already have read its environment; the
    // threadsafe style starts the test binary anew, so setenv comes first.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child packs its answers into the exit status, one bit each. 0b10110 reads from the
    // right: warn refused for "other", error allowed, verbose allowed for "binder", fatal refused
    // for "quiet", and the global minimum is error. The malformed entries must not disturb the
    // others.
    EXPECT_EXIT(
            {
                setenv("ANDROID_LOG_TAGS", "*:e binder:v  quiet:s bad:x :", 1);
                int bits = __android_log_is_loggable(ANDROID_LOG_WARN, "other", ANDROID_LOG_INFO);
                bits |= __android_log_is_loggable(ANDROID_LOG_ERROR, "other", ANDROID_LOG_INFO) << 1;
                bits |= __android_log_is_loggable(ANDROID_LOG_VERBOSE, "binder", ANDROID_LOG_INFO) << 2;
                bits |= __android_log_is_loggable(ANDROID_LOG_FATAL, "quiet", ANDROID_LOG_INFO) << 3;
                bits |= (__android_log_get_minimum_priority() == ANDROID_LOG_ERROR) << 4;
                std::_Exit(bits);
            },
            ::testing::ExitedWithCode(0b10110), "");
}

// The pattern needs to match only part of the child's standard error. With a null format the
// condition text itself becomes the message.
TEST(LogDeathTest, AssertWritesTheMessageAndAborts) {
    EXPECT_DEATH(__android_log_assert("x > 0", "t", "bad x: %d", -1), "F t       : bad x: -1");
    EXPECT_DEATH(__android_log_assert("x > 0", "t", nullptr), "Assertion failed: x > 0");
}

TEST(LogLimiterTest, BurstThenOnePerIntervalCountingTheDropped) {
    using namespace std::chrono_literals;
    // Times are handed to admit(), so the test steps through an hour without sleeping.
    hostbinder::LogLimiter limiter(3, 1s);
    const auto t0 = hostbinder::LogLimiter::Clock::time_point() + 100s;
    // A value admit() has to overwrite, so that the zeros below show it was really written.
    uint64_t dropped = 99;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(limiter.admit(t0, &dropped));
        EXPECT_EQ(dropped, 0u);
    }
    EXPECT_FALSE(limiter.admit(t0, &dropped));
    EXPECT_FALSE(limiter.admit(t0 + 999ms, &dropped));
    // One full interval earns one line, which reports the refusals at t0 and at 999 ms.
    ASSERT_TRUE(limiter.admit(t0 + 1s, &dropped));
    EXPECT_EQ(dropped, 2u) << "the lines refused since the last one";
    EXPECT_FALSE(limiter.admit(t0 + 1500ms, &dropped));
    // A long quiet spell refills the burst, no more.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.admit(t0 + 1h, &dropped));
    // The refusal at 1500 ms was reported with the first line of the new burst, so the third
    // reports none.
    EXPECT_EQ(dropped, 0u);
    EXPECT_FALSE(limiter.admit(t0 + 1h, &dropped));
}

TEST_F(LogTest, PlatformLinesGoOutUnderTheBinderTagWithTheDroppedCount) {
    __android_log_set_minimum_priority(ANDROID_LOG_DEFAULT);
    CapturedStderr captured;
    hostbinder::LogLimiter limiter(1, std::chrono::hours(1));
    for (int i = 0; i < 3; ++i) hostbinder::logLimited(limiter, ANDROID_LOG_WARN, "ended: %d", i);
    hostbinder::LogLimiter quiet(1, std::chrono::hours(1));
    hostbinder::logLimited(quiet, ANDROID_LOG_DEBUG, "below the minimum");
    std::string text = captured.text();
    EXPECT_NE(text.find(" W binder  : ended: 0\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("ended: 1"), std::string::npos) << text;
    EXPECT_EQ(text.find("below"), std::string::npos) << text;
    // A line below the minimum spends nothing of the budget.
    uint64_t dropped = 0;
    // quiet had a budget of one line for the hour, so admission here shows that the hidden debug
    // line left it unspent.
    EXPECT_TRUE(quiet.admit(hostbinder::LogLimiter::Clock::now(), &dropped));
}

}  // namespace
